// The launcher's pieces that need no display: the log file, the dialogs' filters, the window
// runtime's detection and its installer run.
#include "launcher/file_dialogs.hpp"
#include "launcher/process_log.hpp"
#include "launcher/runtime_check.hpp"
#include "platform/process.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"
#include "util/http_client.hpp"

#include <boost/regex.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

namespace corvane::launcher {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The limit belongs to the allowed side: a log of exactly 2,000,000 bytes stays, and one more byte
// makes it move. Both sizes start with an old log already in place, so the same loop shows when
// that one is overwritten.
TEST(LogSetAside, OnlyALogLargerThanTheLimitMovesReplacingTheOldOne) {
    for (const auto& [size, moves] : {std::tuple{std::uintmax_t{2'000'000}, false},
                                      std::tuple{std::uintmax_t{2'000'001}, true}}) {
        const test::TempDir folder;
        const auto log = folder / "app.log";
        test::write_file(log, std::string(size, 'a'));
        test::write_file(folder / "app.log.old", "earlier");
        set_aside_large_log(log);
        EXPECT_EQ(fs::exists(log), !moves) << size;
        // The 7 is the length of "earlier". At the limit the old log keeps those bytes; past it
        // the size is exactly 2,000,001, which an append (2,000,008) would not give.
        EXPECT_EQ(fs::file_size(folder / "app.log.old"), moves ? size : 7) << size;
    }
    const test::TempDir empty;
    set_aside_large_log(empty / "app.log");  // a first start: nothing to move, no error
    // An empty folder also means that no fresh log or .old file was created along the way.
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(LogBanner, AnEmptyLineThenTheLocalTimeOfTheStart) {
    const std::string banner = start_banner(std::time(nullptr));
    // regex_match has to consume the whole string, so the leading newline and the final one are
    // both required, not merely allowed.
    EXPECT_TRUE(boost::regex_match(
        banner, boost::regex("\n===== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d mở app =====\n")))
        << banner;
}

// Every line of `text` but the banner's, in order.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline and adds no entry after a final one. The banner's leading newline
    // therefore gives an empty first entry, and the banner text itself is the second.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(LogFile, AStartWithoutItsStreamsWritesEveryLineWholeChildrenIncluded) {
    const test::TempDir folder;
    // Nothing creates "data" beforehand, so the start under test has to make the folder before it
    // can open its log.
    const auto log = folder / "data" / "app.log";
    // The shell closes descriptors 1 and 2, then exec replaces it with the helper ($0), which gets
    // the log's path as $1. The helper thus starts with no output streams, and the exit code is
    // its own rather than the shell's.
    const auto closed = platform::run(
        {.argv = {"sh", "-c", "exec \"$0\" \"$1\" >&- 2>&-", LOG_CHILD, log.string()}}, 60s);
    ASSERT_EQ(closed.exit_code, 0) << closed.err;

    const auto lines = lines_of(test::read_file(log));
    // The two index reads below need these entries, so a shorter log has to stop the test here.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(lines[1].starts_with("===== ")) << lines[1];
    std::map<std::string, int> seen;
    // The pattern covers a full line, so a line cut short, or one with another thread's text mixed
    // in, does not match and is reported.
    const boost::regex whole("luồng [0-3] dòng \\d+ x{300}");
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (lines[i] == "từ tiến trình con" || lines[i] == "xong") {
            ++seen[lines[i]];
        } else {
            EXPECT_TRUE(boost::regex_match(lines[i], whole)) << lines[i];
            ++seen["thread lines"];
        }
    }
    // Four threads write 200 lines each, half of the threads to standard output and half to
    // standard error. A count of 800 shows that both streams reach the log and that no line is
    // lost.
    EXPECT_EQ(seen["thread lines"], 800);
    EXPECT_EQ(seen["từ tiến trình con"], 1);
    EXPECT_EQ(seen["xong"], 1);

    // With its console the same start keeps no log.
    const test::TempDir other;
    // The streams stay open here, so keeps_log_file(false) says no and the helper returns 0 before
    // it reaches setup_log or its writers.
    const auto console = platform::run({.argv = {LOG_CHILD, (other / "app.log").string()}}, 60s);
    EXPECT_EQ(console.exit_code, 0);
    EXPECT_FALSE(fs::exists(other / "app.log"));
}

TEST(OpenDialogFilters, TheKindFirstThenEveryFileEachLabelCarryingItsPatterns) {
    // The argument picks the kind: false gives images, true gives videos. The catch-all filter is
    // second for both.
    const auto images = open_filters(false);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].label, "Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)");
    EXPECT_THAT(images[0].patterns, ElementsAre("*.png", "*.jpg", "*.jpeg", "*.webp", "*.bmp"));
    EXPECT_EQ(images[1].label, "Tất cả (*.*)");
    EXPECT_THAT(images[1].patterns, ElementsAre("*.*"));
    const auto videos = open_filters(true);
    EXPECT_EQ(videos[0].label, "Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)");
    EXPECT_THAT(videos[0].patterns, ElementsAre("*.mp4", "*.mov", "*.webm", "*.m4v", "*.mkv"));
    EXPECT_EQ(videos[1].label, "Tất cả (*.*)");
    // A label without a parenthesised part gives an empty list, not an error.
    EXPECT_THAT(label_patterns("no parentheses"), ElementsAre());
}

TEST(OpenDialogFilters, PatternsMatchNamesInAnyCase) {
    // A letter turns into a set of its two cases, and characters without case are copied: in
    // "*.m4v" the 4 stays a plain 4.
    EXPECT_EQ(any_case_pattern("*.png"), "*.[pP][nN][gG]");
    EXPECT_EQ(any_case_pattern("*.m4v"), "*.[mM]4[vV]");
}

// A registry of fixed values, keyed "<hive>|<key>|<name>".
class FakeRegistry final : public RegistryReader {
public:
    explicit FakeRegistry(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> read(Hive hive, const std::string& key,
                                    const std::string& name) const override {
        // A missing entry gives nullopt, while a stored empty string comes back as "". The
        // detection cases below use both, so the two must stay distinct.
        const auto found = values_.find(place(hive, key, name));
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    // The tests build their keys with the same function the lookup uses, so a change to the format
    // cannot make the two disagree.
    static std::string place(Hive hive, const std::string& key, const std::string& name) {
        return std::string(hive == Hive::LocalMachine ? "HKLM" : "HKCU") + "|" + key + "|" + name;
    }

private:
    std::map<std::string, std::string> values_;
};

TEST(RuntimeDetection, TheFirstKeyWithARealVersionCounts) {
    const std::string guid(WEBVIEW2_GUID);
    const auto wow = FakeRegistry::place(
        Hive::LocalMachine, R"(SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\)" + guid, "pv");
    const auto machine = FakeRegistry::place(
        Hive::LocalMachine, R"(SOFTWARE\Microsoft\EdgeUpdate\Clients\)" + guid, "pv");
    const auto user = FakeRegistry::place(Hive::CurrentUser,
                                          R"(Software\Microsoft\EdgeUpdate\Clients\)" + guid, "pv");
    const struct {
        std::map<std::string, std::string> values;
        bool installed;
    } cases[] = {
        {{}, false},
        {{{wow, "120.0.2210.91"}}, true},
        {{{machine, "120.0.2210.91"}}, true},
        {{{wow, "0.0.0.0"}, {user, "121.0.1.2"}}, true},
        {{{wow, ""}, {machine, "0.0.0.0"}}, false},
        {{{FakeRegistry::place(Hive::CurrentUser,
                               R"(Software\Microsoft\EdgeUpdate\Clients\)" + guid, "version"),
           "121.0.1.2"}},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_registered(FakeRegistry(c.values)), c.installed) << c.values.size();
    }
    EXPECT_TRUE(webview2_installed());  // the window engine comes with this system
}

TEST(RuntimeQuestion, ThreeParagraphs) {
    EXPECT_EQ(install_question(),
              "Máy thiếu \"Microsoft Edge WebView2 Runtime\" — thành phần hiển thị giao diện của "
              "Microsoft.\n\nTự tải và cài ngay (khoảng 1–2 phút, cần mạng)?\n\nChọn \"No\" để "
              "mở app bằng trình duyệt Edge.");
}

// An installer served over HTTPS on loopback: a script that records its arguments, or sleeps.
class InstallerRunTest : public ::testing::Test {
protected:
    InstallerRunTest()
        : certificate_(test::make_certificate(folder_.path(), "localhost")), server_(certificate_) {
        // The client must accept the loopback server's own certificate. The setting is made
        // through a free function and is not tied to this object, so the destructor clears it for
        // the tests that follow.
        util::http::set_ca_file(certificate_.certificate);
    }
    ~InstallerRunTest() override { util::http::set_ca_file({}); }

    void serve_script(const std::string& script) {
        // The handler is called after this function has returned, so it holds its own copy of the
        // script.
        server_.handle([script](const test::Received& request) {
            if (request.target == "/moved")
                return test::Reply{.status = 302, .headers = {{"Location", "/setup"}}};
            if (request.target == "/setup") return test::Reply{.body = script};
            return test::Reply{.status = 404};
        });
    }

    // Runs it, with standard error captured: what it wrote there.
    std::string run(const InstallerRun& run) {
        ::testing::internal::CaptureStderr();
        download_and_run_installer(run);
        return ::testing::internal::GetCapturedStderr();
    }

    // Members are built in the order they are declared: the certificate is written into the folder
    // and the server needs the certificate, so these three must keep this order.
    test::TempDir folder_;
    test::TestCertificate certificate_;
    test::LoopbackServer server_;
    const fs::path target_ = folder_ / std::string(kInstallerName);
    // Only a script that really runs writes this file, so its presence or absence tells whether
    // the installer was started.
    const fs::path record_ = folder_ / "ran-with";
};

TEST_F(InstallerRunTest, ACheckedDownloadRunsSilentlyReplacingAnEarlierOne) {
    // The old content is longer than a short overwrite would cover, so writing without truncating
    // would leave its tail behind the new script.
    test::write_file(target_, "an earlier, longer download that must not survive");
    serve_script("#!/bin/sh\necho \"$@\" > '" + record_.string() + "'\n");
    std::vector<fs::path> checked;
    // The address answers with a redirect to /setup, so the download has to follow it to get the
    // script.
    const auto said =
        run({.url = server_.url("/moved"), .target = target_, .trusted = [&](const fs::path& file) {
                 checked.push_back(file);
                 return true;
             }});
    EXPECT_EQ(said, "");
    // The check is asked once, about the file at its final path, which is the one that is then
    // run.
    EXPECT_THAT(checked, ElementsAre(target_));
    EXPECT_EQ(test::read_file(record_), "/silent /install\n");
}

TEST_F(InstallerRunTest, NothingRunsThatFailsItsCheckOrCannotBeHad) {
    serve_script("#!/bin/sh\ntouch '" + record_.string() + "'\n");
    EXPECT_THAT(run({.url = server_.url("/setup"),
                     .target = target_,
                     .trusted = [](const fs::path&) { return false; }}),
                ::testing::HasSubstr("không xác nhận được chữ ký"));
    // The check would accept anything here, so the failure can only come from the download, which
    // gets a 404.
    EXPECT_THAT(run({.url = server_.url("/missing"),
                     .target = target_,
                     .trusted = [](const fs::path&) { return true; }}),
                ::testing::HasSubstr("Không cài được WebView2: "));
    // Plain http is refused: the program to run must come over a checked connection.
    test::LoopbackServer plain;
    plain.handle([](const test::Received&) { return test::Reply{.body = "#!/bin/sh\n"}; });
    EXPECT_THAT(run({.url = plain.url("/setup"),
                     .target = target_,
                     .trusted = [](const fs::path&) { return true; }}),
                ::testing::HasSubstr("Không cài được WebView2: "));
    // The script from /setup would have created this file, so its absence shows that the rejected
    // download was not started.
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(InstallerRunTest, AnInstallerPastItsLimitIsEnded) {
    // With exec the sleep takes over the shell's process, so ending that one process ends the
    // sleep too. Its 30 seconds lie far beyond the 500 ms limit set below.
    serve_script("#!/bin/sh\nexec sleep 30\n");
    const auto said = run({.url = server_.url("/setup"),
                           .target = target_,
                           .trusted = [](const fs::path&) { return true; },
                           .limit = 500ms});
    EXPECT_THAT(said, ::testing::HasSubstr("chạy quá"));
}

}  // namespace
}  // namespace corvane::launcher
