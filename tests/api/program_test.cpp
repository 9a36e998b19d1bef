// The packaged program as a process: the single-instance check, "--server" and its stop,
// and the page in a real browser.
#include "platform/process.hpp"
#include "support/clips.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/png.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// A loopback socket listening on a free port, for as long as it lives.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    util::files::Fd fd_;
    int port_ = 0;
};

int free_port() {
    return Listener().port();
}

// The children of `parent` whose command line holds `mark`.
std::vector<pid_t> children_with(pid_t parent, const std::string& mark) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        const auto after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 1));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) continue;
        std::ifstream cmdline_file(entry.path() / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
        if (cmdline.find(mark) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// A process that has ended: gone, or a zombie nobody has reaped yet.
bool has_ended(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto after_name = stat.rfind(')');
    return after_name == std::string::npos || stat.substr(after_name + 2, 1) == "Z";
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Every file of a folder with its content, to see whether anything was touched; the log,
// which every start writes to, aside.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "app.log") continue;
        const auto stamp = fs::last_write_time(entry.path()).time_since_epoch().count();
        files[entry.path().string()] = std::to_string(stamp) + ":" + test::read_file(entry.path());
    }
    return files;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = install_ / "corvane";
        fs::create_symlink(CORVANE_PACKAGED_PROGRAM, program_);
    }

    platform::Command command(std::vector<std::string> args, int port) const {
        args.insert(args.begin(), program_.string());
        // No display: the boxes of a normal start fall back to the log instead of waiting.
        return {.argv = std::move(args),
                .env = {{"CORVANE_PORT", std::to_string(port)}, {"DISPLAY", ""}}};
    }

    // Waits until the server answers /api/status; its body.
    static std::string wait_for_status(int port) {
        const test::HttpClient client(port);
        for (int attempt = 0; attempt < 500; ++attempt) {
            try {
                const auto reply = client.get("/api/status");
                if (reply.status == 200) return reply.body;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }

    // Starts "--server", waits for its first answer, and ends it with SIGTERM.
    void run_once(int port) const {
        platform::Process server(command({"--server"}, port));
        ASSERT_NE(wait_for_status(port), "");
        ::kill(server.pid(), SIGTERM);
        ASSERT_EQ(server.wait_for(8s), 0);
    }

    // What the packaged program wrote on its standard streams: its log.
    std::string log() const {
        const auto file = install_ / "data" / "app.log";
        return fs::exists(file) ? test::read_file(file) : "";
    }

    test::TempDir install_;
    fs::path program_;
};

TEST_F(Program, ServerAnswersStatusAndStopsOnSigterm) {
    const int port = free_port();
    platform::Process server(command({"--server"}, port));
    EXPECT_EQ(wait_for_status(port),
              R"({"version":"0.3.22","dispatching":false,"active":0,"counts":{}})");
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
    EXPECT_TRUE(fs::exists(install_ / "data" / "studio.db"));
}

TEST_F(Program, ServingAloneLoadsNoWindowLibrary) {
    const int port = free_port();
    platform::Process server(command({"--server"}, port));
    ASSERT_NE(wait_for_status(port), "");
    const std::string maps = test::read_file("/proc/" + std::to_string(server.pid()) + "/maps");
    for (const char* library : {"libcorvane-window", "libgtk-3", "libwebkit2gtk"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
}

TEST_F(Program, PicturesNeedTheImageModuleBesideTheProgram) {
    const auto folder = install_ / "outputs" / "Thu";
    fs::create_directories(folder);
    test::write_file(folder / "1.png", test::tiny_png());
    test::write_file(folder / "2.png", test::tiny_png());
    const auto thumbnail_status = [&](const std::string& name) {
        const int port = free_port();
        platform::Process server(command({"--server"}, port));
        EXPECT_NE(wait_for_status(port), "");
        const auto reply = test::HttpClient(port).get("/thumb/Thu/" + name + "?w=64");
        ::kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait_for(8s), 0);
        return reply.status;
    };
    EXPECT_EQ(thumbnail_status("1.png"), 200);
    // A copy of the program alone: the picture is refused, the program goes on.
    fs::remove(program_);
    fs::copy_file(CORVANE_PACKAGED_PROGRAM, program_);
    EXPECT_EQ(thumbnail_status("2.png"), 500);
    EXPECT_NE(log().find("Không khởi động được thư viện ảnh: "), std::string::npos) << log();
}

TEST_F(Program, ServerSaysWhereItServes) {
    const int port = free_port();
    platform::Process server(command({"--server"}, port));
    ASSERT_NE(wait_for_status(port), "");
    const std::string line = "Đang phục vụ tại http://127.0.0.1:" + std::to_string(port) + "/\n";
    EXPECT_TRUE(log().starts_with("\n===== ")) << log();
    EXPECT_TRUE(log().ends_with(" mở app =====\n" + line)) << log();
    EXPECT_EQ(server.output(), "");
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
}

// The soft and the hard limit on open files of a running process, as its limits file shows
// them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    constexpr std::string_view kRow = "Max open files";
    std::istringstream rows(test::read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string row; std::getline(rows, row);) {
        if (!row.starts_with(kRow)) continue;
        std::istringstream fields(row.substr(kRow.size()));
        std::pair<std::string, std::string> limits;
        fields >> limits.first >> limits.second;
        return limits;
    }
    return {};
}

// The soft limit on open files of this process lowered for as long as it lives.
class LowOpenFileLimit {
public:
    explicit LowOpenFileLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        rlimit low = saved_;
        low.rlim_cur = soft;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
    }
    ~LowOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LowOpenFileLimit(const LowOpenFileLimit&) = delete;
    LowOpenFileLimit& operator=(const LowOpenFileLimit&) = delete;

    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
};

// A check of a large proxy store holds many sockets at once: started under a low soft limit,
// as a desktop session gives one, the program takes all the system allows it.
TEST_F(Program, TakesTheWholeOpenFileLimit) {
    constexpr rlim_t kLow = 256;
    const int port = free_port();
    std::optional<platform::Process> server;
    {
        const LowOpenFileLimit low(kLow);
        if (low.hard() <= kLow) GTEST_SKIP() << "the hard limit leaves nothing to raise";
        server.emplace(command({"--server"}, port));
    }
    ASSERT_NE(wait_for_status(port), "");
    const auto [soft, hard] = open_file_limits(server->pid());
    EXPECT_NE(soft, std::to_string(kLow));
    EXPECT_EQ(soft, hard);
    ::kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->wait_for(8s), 0);
}

// Refused where it was started from and, as the packaged program has no console, in its log.
TEST_F(Program, AnUnknownOptionStartsNothing) {
    for (const std::string option : {"--help", "-server", "--server=1", "extra"}) {
        const std::size_t logged = log().size();
        const auto finished = platform::run(command({"--server", option}, free_port()), 30s);
        EXPECT_EQ(finished.exit_code, 2) << option;
        EXPECT_EQ(finished.out, "") << option;
        const std::string refusal = "Không hiểu tuỳ chọn \"" + option +
                                    "\"\n"
                                    "Cách dùng: corvane [--server] [--after-update]\n";
        EXPECT_TRUE(finished.err.starts_with(refusal)) << finished.err;
        const std::string added = log().substr(logged);
        EXPECT_TRUE(added.starts_with("\n===== ")) << added;
        EXPECT_NE(added.find(" mở app =====\n" + refusal), std::string::npos) << added;
        EXPECT_FALSE(fs::exists(install_ / "data" / "studio.db")) << option;
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Prompts and account names are the user's alone: on a shared machine no other user reads them,
// also in an install that an earlier version made open to all.
TEST_F(Program, TheDataFolderAndTheDatabaseAreTheUsersAlone) {
    const mode_t saved = ::umask(022);
    for (const bool earlier : {false, true}) {
        const fs::path data = install_ / "data";
        if (earlier) {
            fs::permissions(data, fs::perms(0755));
            fs::permissions(data / "studio.db", fs::perms(0644));
        }
        const int port = free_port();
        platform::Process server(command({"--server"}, port));
        ASSERT_NE(wait_for_status(port), "");
        EXPECT_EQ(mode_of(data), 0700u) << earlier;
        // The journal files of a running store take the database's mode.
        for (const char* name : {"studio.db", "studio.db-wal", "studio.db-shm"})
            EXPECT_EQ(mode_of(data / name), 0600u) << name << " " << earlier;
        ::kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.wait_for(8s), 0);
    }
    ::umask(saved);
}

TEST_F(Program, StopsCleanlyOnceItsBackgroundWorkIsUnderWay) {
    const int port = free_port();
    // Takes connections and never answers, as a lost server or name server does.
    const Listener silent;
    const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto server_command = command({"--server"}, port);
    server_command.env.emplace_back("PIVRA_UPDATE_URL", silent_url);
    server_command.env.emplace_back("PIVRA_STATS_URL", silent_url + "daily");
    platform::Process server(server_command);
    ASSERT_NE(wait_for_status(port), "");
    // Past the start of the update check (5 s) and of the first report (8 s): both now wait
    // on the silent server, 10 and 15 s at most; the stop must end them at once.
    std::this_thread::sleep_for(10s);
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
}

TEST_F(Program, ASecondStartOnABusyPortLeavesTheDatabaseAlone) {
    const int first_port = free_port();
    run_once(first_port);
    const Listener busy;
    const std::string port = std::to_string(busy.port());
    const auto before = snapshot(install_ / "data");
    ASSERT_TRUE(before.contains((install_ / "data" / "studio.db").string()));

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases{
        {{"--server"}, "Cổng " + port + " đang bận — có thể app đã mở rồi.\n"},
        {{"--after-update", "--server"}, "Cổng " + port + " đang bận — có thể app đã mở rồi.\n"},
        {{},
         "Pivra Video Zelbar đang chạy rồi (hoặc cổng " + port +
             " đang bị chương trình khác dùng).\n"},
    };
    for (const auto& c : cases) {
        const std::size_t logged = log().size();
        const auto finished = platform::run(command(c.args, busy.port()), 30s);
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
        EXPECT_EQ(finished.out, "");
        const std::string added = log().substr(logged);
        EXPECT_TRUE(added.starts_with("\n===== ")) << added;
        EXPECT_TRUE(added.ends_with(" mở app =====\n" + c.line)) << added;
        EXPECT_EQ(snapshot(install_ / "data"), before);
    }
}

// Runs `statement` on the program's database with the sqlite3 tool, beside the program that
// has it open; its output.
std::string sql(const fs::path& database, const std::string& statement) {
    const auto finished = platform::run(
        {.argv = {"sqlite3", "-cmd", ".timeout 10000", database.string(), statement}}, 60s);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    return finished.out;
}

// A task the running program is working on, as its runner marks one.
void mark_running_task(const fs::path& database) {
    sql(database,
        "INSERT OR REPLACE INTO tasks (id, project_id, seq, kind, prompt, ratio, status, message, "
        "created_at, updated_at) SELECT 'chay00000001', id, 1, 'video', 'p', '9:16', 'running', "
        "'Đang tạo', 1, 1 FROM projects LIMIT 1");
}

std::string running_task_state(const fs::path& database) {
    return sql(database, "SELECT status || '|' || message FROM tasks WHERE id = 'chay00000001'");
}

std::string file_stamp(const fs::path& file) {
    return std::to_string(fs::last_write_time(file).time_since_epoch().count()) + ":" +
           test::read_file(file);
}

class SecondStart : public Program {
protected:
    // The first instance serving on a port of its own, working on a task.
    void start_first(platform::Command command) {
        first_.emplace(std::move(command));
        ASSERT_NE(wait_for_status(first_port_), "");
        mark_running_task(database_);
    }
    void TearDown() override {
        if (!first_) return;
        ::kill(first_->pid(), SIGTERM);
        EXPECT_EQ(first_->wait_for(8s), 0);
    }

    // Starts the program on another port with `args`: it is to end at once, saying on its
    // standard error and in its log that the data folder is taken, and to leave the database as
    // the first instance has it.
    void expect_refused(const std::vector<std::string>& args) const {
        const std::string line = "Pivra Video Zelbar đang chạy rồi với thư mục dữ liệu này (" +
                                 (install_ / "data").string() + ").\n";
        const auto database = file_stamp(database_);
        const std::size_t logged = log().size();
        const auto finished = platform::run(command(args, free_port()), 90s);
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
        EXPECT_EQ(finished.err, line);
        const std::string added = log().substr(logged);
        EXPECT_TRUE(added.starts_with("\n===== ")) << added;
        EXPECT_TRUE(added.ends_with(" mở app =====\n" + line)) << added;
        EXPECT_EQ(running_task_state(database_), "running|Đang tạo\n");
        EXPECT_EQ(file_stamp(database_), database);
    }

    const int first_port_ = free_port();
    const fs::path database_ = install_ / "data" / "studio.db";
    std::optional<platform::Process> first_;
};

TEST_F(SecondStart, OnAnotherPortWithTheSameDataFolderEndsWithoutTouchingIt) {
    start_first(command({"--server"}, first_port_));
    // A log past its size limit stays where it is: it belongs to the instance running.
    test::write_file(install_ / "data" / "app.log", log() + std::string(2'000'001, 'a'));
    // After an update the start waits for the data folder as for the port, then gives up.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--server"}, {}, {"--after-update", "--server"}, {"--after-update"}}) {
        SCOPED_TRACE(args.empty() ? "" : args.front());
        expect_refused(args);
    }
    EXPECT_FALSE(fs::exists(install_ / "data" / "app.log.old"));
}

// Started without standard streams, the first instance's log takes their numbers over: the data
// folder stays taken all the same.
TEST_F(SecondStart, FindsTheDataFolderTakenByAnInstanceWithoutStandardStreams) {
    auto without_streams = command({}, first_port_);
    without_streams.argv = {"sh", "-c", "exec \"$0\" --server >&- 2>&-", program_.string()};
    start_first(without_streams);
    expect_refused({"--server"});
}

TEST_F(Program, ThePageShowsTheProjectsAndTheActivityLogInABrowser) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed";
    const int port = free_port();
    platform::Process server(command({"--server"}, port));
    ASSERT_NE(wait_for_status(port), "");

    const test::TempDir profile;
    const auto browser = platform::run(
        {.argv = {kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                  "--disable-background-networking", "--disable-component-update", "--no-first-run",
                  "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=5000",
                  "--dump-dom", "http://127.0.0.1:" + std::to_string(port) + "/"}},
        60s);
    ASSERT_EQ(browser.exit_code, 0) << browser.err;
    EXPECT_NE(browser.out.find("<html lang=\"vi\">"), std::string::npos);
    // The project list: the default project, linked to its screen, with its task count.
    EXPECT_NE(browser.out.find("\">Mặc định</a></td><td class=\"num\">0 tác vụ</td>"),
              std::string::npos)
        << browser.out;
    EXPECT_NE(browser.out.find("Pivra Video Zelbar v0.3.22 đã sẵn sàng."), std::string::npos);
    EXPECT_NE(browser.out.find("Phiên bản 0.3.22"), std::string::npos);
    EXPECT_NE(browser.out.find("id=\"offline\" class=\"offline\" role=\"alert\" hidden"),
              std::string::npos);

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
}

// The guides come over HTTPS from PIVRA_GUIDES_URL, trusted through the CA file beside the
// program, and are kept for the times the address cannot be reached.
TEST_F(Program, GuidesTrustTheCaFileBesideTheProgram) {
    // The program file itself in the install folder: the CA file is looked for beside the file
    // that runs, which a link would not be.
    fs::remove(program_);
    std::error_code ec;
    fs::create_hard_link(CORVANE_PACKAGED_PROGRAM, program_, ec);
    if (ec) fs::copy_file(CORVANE_PACKAGED_PROGRAM, program_);
    const test::TempDir certificates;
    const auto certificate = test::make_certificate(certificates.path(), "localhost");
    fs::copy_file(certificate.certificate, install_ / "cacert.pem");
    test::LoopbackServer endpoint(certificate);
    std::atomic<int> status{200};
    endpoint.handle([&status](const test::Received&) {
        return test::Reply{status, {}, R"({"guides": [{"title": "Bắt đầu"}], "v": 2})"};
    });

    const int port = free_port();
    auto with_guides = command({"--server"}, port);
    with_guides.env.emplace_back("PIVRA_GUIDES_URL", endpoint.url("/api/pivra_guides.php"));
    platform::Process server(with_guides);
    ASSERT_NE(wait_for_status(port), "");
    const test::HttpClient client(port);
    const auto guides = [&] { return client.get("/api/guides").body; };
    EXPECT_EQ(guides(), R"({"guides":[{"title":"Bắt đầu"}],"offline":false})");
    status = 503;
    EXPECT_EQ(guides(), R"({"guides":[{"title":"Bắt đầu"}],"offline":true})");
    // Without the CA file the address is not trusted: offline again, though it answers.
    status = 200;
    fs::remove(install_ / "cacert.pem");
    EXPECT_EQ(guides(), R"({"guides":[{"title":"Bắt đầu"}],"offline":true})");
    EXPECT_EQ(endpoint.requests().size(), 2u);
    fs::remove(install_ / "data" / "guides.json");
    EXPECT_EQ(guides(), R"({"guides":[],"offline":true})");
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(8s), 0);
}

// What a run that was killed left behind goes at the next start: only names the program makes,
// only in the folders where it makes them.
TEST_F(Program, AStartRemovesWhatAKilledRunLeftAndNothingElse) {
    const fs::path outputs = install_ / "outputs";
    const fs::path data = install_ / "data";
    const fs::path outside = install_ / "elsewhere.txt";
    test::write_file(outside, "not a leftover");
    const std::vector<fs::path> leftovers = {
        outputs / "Bien" / ".corvane-a1B2c3",                 // a result being saved
        outputs / "Bien" / ".corvane-save-0123456789ab",      // a result being downloaded
        outputs / "All_Media" / ".corvane-Zz9Yy8",            // a media browser's save
        outputs / "Bien" / "pivra_ghep_Q1w2E3" / "0000.mp4",  // a merge's parts
        outputs / "Bien" / "pivra_ghep_Q1w2E3" / "list.txt",
        outputs / "Bien" / "pivra_ghep_Q1w2E3" / ".corvane-k3J4l5.mp4",
        data / "media_cache" / ".corvane-m4N5o6",  // a partial download
        data / "refs" / ".corvane-p7Q8r9.jpg",     // a frame being grabbed
        data / "remix_cache" / ".corvane-s1T2u3.tmp.mp4",
        data / "thumbs" / ".corvane-v4W5x6.tmp.jpg",
        data / ".corvane-y7Z8a9.tmp",
        install_ / ".corvane-b1C2d3",              // the update's write test
        outputs / ".corvane-c4D5e6" / "0000.mp4",  // a folder being moved across disks
        outputs / ".corvane-c4D5e6" / ".corvane-f7G8h9",
    };
    // Alike, but the user's: other names, a merge folder holding their own file, a deeper
    // folder, a folder of a temporary name where no folder is moved, a folder the program
    // writes no such file in.
    const std::vector<fs::path> kept = {
        outputs / "Bien" / "corvane-a1B2c3",
        outputs / "Bien" / ".corvane-ab",
        outputs / "Bien" / ".corvane-a1B2c3~",
        outputs / "Bien" / "pivra_ghep_Q1w2E3.mp4",
        outputs / "Bien" / "pivra_ghep_summer" / "beach.mp4",
        outputs / "Bien" / "pivra_ghep_Q1w2E4" / "0000.mp4",
        outputs / "Bien" / "pivra_ghep_Q1w2E4" / "notes.txt",
        outputs / "Bien" / "Cu" / ".corvane-a1B2c3",
        outputs / "Bien" / ".corvane-h1I2j3" / "inside.txt",
        data / "characters" / ".corvane-a1B2c3",
        data / "media_cache" / "0123456789abcdef01234567.png",
        install_ / "docs" / ".corvane-a1B2c3",
    };
    for (const auto& file : leftovers) {
        fs::create_directories(file.parent_path());
        test::write_file(file, "x");
    }
    fs::create_directories(outputs / "All_Media" / "pivra_ghep_aB3dE5");  // a merge just begun
    for (const auto& file : kept) {
        fs::create_directories(file.parent_path());
        test::write_file(file, "x");
    }
    const fs::path link = outputs / "Bien" / ".corvane-e5F6g7";
    fs::create_symlink(outside, link);

    run_once(free_port());
    for (const auto& file : leftovers)
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(outputs / "Bien" / "pivra_ghep_Q1w2E3"));
    EXPECT_FALSE(fs::exists(outputs / "All_Media" / "pivra_ghep_aB3dE5"));
    EXPECT_FALSE(fs::exists(outputs / ".corvane-c4D5e6"));
    for (const auto& file : kept)
        EXPECT_EQ(test::read_file(file), "x") << file;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(outside), "not a leftover");
}

// A merge's FFmpeg ends with the program, even one killed outright; its work folder goes at
// the next start.
TEST_F(Program, AMergesFfmpegEndsWithAKilledProgram) {
    const fs::path folder = install_ / "outputs" / "Phim";
    fs::create_directories(folder);
    // The first clip sets a large frame and rate; the long second one then takes FFmpeg
    // far longer than the test to normalise.
    test::make_clip(folder / "a.mp4", {1920, 1080, "60", 1, false});
    test::make_clip(folder / "b.mp4", {64, 64, "1", 3600, false});

    const int port = free_port();
    pid_t ffmpeg = 0;
    {
        platform::Process server(command({"--server"}, port));
        ASSERT_NE(wait_for_status(port), "");
        const test::HttpClient client(port);
        const auto project = client.post("/api/projects", R"({"name": "Phim"})");
        ASSERT_EQ(project.status, 200) << project.body;
        const std::string id(project.json().at("id").as_string());
        const auto merge =
            client.post("/api/merge", R"({"project_id": ")" + id +
                                          R"(", "files": ["Phim/a.mp4", "Phim/b.mp4"]})");
        ASSERT_EQ(merge.status, 200) << merge.body;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto found = children_with(server.pid(), "0001.mp4");
                if (!found.empty()) ffmpeg = found.front();
                return ffmpeg != 0;
            },
            120s));
        server.kill();
        server.wait();
    }
    const bool ended = wait_until([&] { return has_ended(ffmpeg); }, 60s);
    if (!ended) ::kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(ended);

    const auto work_folders = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.path().filename().string().starts_with("pivra_ghep_");
        return n;
    };
    EXPECT_EQ(work_folders(), 1u);
    run_once(free_port());
    EXPECT_EQ(work_folders(), 0u);
}

}  // namespace
}  // namespace corvane
