// Sending requests through the page: packed references, refusals, and one page refresh with
// one resend when the page's connection broke.
#include "engine/muse/message.hpp"
#include "media_files.hpp"
#include "ops_fixture.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using engine::muse::GenerationError;
using engine::muse::NotLoggedIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Sending : public MuseOperations {};

TEST_F(Sending, AnImageTaskGoesOutPackedAndComesBackAsItsFile) {
    const TempDir refs;
    noise_png(refs / "heavy.png", 2000, 1800, true);
    noise_jpeg(refs / "photo.jpg", 600, 400, 90);
    // Guards the premise of the test: 10 << 20 is 10,485,760 bytes, and a smaller picture might go
    // out without being shrunk.
    ASSERT_GT(fs::file_size(refs / "heavy.png"), std::uintmax_t{10} << 20);
    queue(json::parse(R"([{"run": 6}])").as_array());
    util::clock::set_scale(0.25);

    // The second reference was never written to disk, and the prompt carries spaces and a newline
    // at its ends. The checks below show the one left out and the other trimmed.
    const std::string id =
        run(client_->submit("image", "  mèo trên ghế \n", "9:16",
                            {{(refs / "heavy.png").string(), "ref", ""},
                             {(refs / "gone.png").string(), "ref", ""},
                             {(refs / "photo.jpg").string(), "character", "An"}}));

    const auto sends = logged("send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].at("thread"), json::value(id));
    // The kind and the ratio become a heading line above the trimmed prompt.
    EXPECT_EQ(sends[0].at("text"), json::value("[Tạo ảnh · tỷ lệ 9:16 dọc]\nmèo trên ghế"));
    const auto& atts = sends[0].at("attachments").as_array();
    ASSERT_EQ(atts.size(), 2u);
    // The large PNG was repacked as a JPEG, so both its file name and its type change.
    EXPECT_EQ(atts[0].at("filename"), json::value("heavy.jpg"));
    EXPECT_EQ(atts[0].at("mimeType"), json::value("image/jpeg"));
    EXPECT_EQ(atts[1].at("filename"), json::value("photo.jpg"));
    EXPECT_EQ(atts[1].at("mimeType"), json::value("image/jpeg"));
    // The light photo keeps its exact size on disk, unlike the heavy picture.
    EXPECT_EQ(atts[1].at("bytes"), json::value(fs::file_size(refs / "photo.jpg")));
    // Rounds each size up to a multiple of three, since base64 works in groups of three bytes: 10
    // bytes count as (10 + 2) / 3 * 3 = 12. The note in the log is based on this padded size, so
    // the plain sum could differ in the printed decimal.
    std::int64_t base64_bytes = 0;
    for (const auto& att : atts)
        base64_bytes += (att.at("bytes").as_int64() + 2) / 3 * 3;
    char note[128];
    // The megabytes are decimal, 1e6 bytes, and the count covers both attachments although only
    // one had to shrink.
    std::snprintf(note, sizeof note, "[Muse] Tham chiếu quá nặng → đã tự thu nhỏ: 2 ảnh → %.1f MB",
                  static_cast<double>(base64_bytes) / 1e6);
    // Exactly one line is expected, so the missing reference is dropped without a line of its own.
    EXPECT_THAT(lines_, ElementsAre(note));

    std::vector<int> progress;
    auto request = wait_for(id, "image", 300);
    request.on_progress = [&progress](int p) { progress.push_back(p); };
    // Set after the request is built, just before the wait starts.
    request.since_ms = now_ms();
    const auto media = run(client_->wait_result(std::move(request)));
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].kind, "image");
    EXPECT_EQ(media[0].mime, "image/png");
    ASSERT_GE(progress.size(), 2u);
    // Progress starts at 20 or more, never goes back and stops at 90 at the latest. The finished
    // result is told by the return value, not by a final 100.
    EXPECT_GE(progress.front(), 20);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), progress.front());
    EXPECT_LE(progress.back(), 90);

    const std::string content = run(client_->download(media[0].path));
    EXPECT_EQ(content, workspace_file(media[0].path));
    // The size announced in the result must be present and must match the bytes that were
    // downloaded.
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), *media[0].bytes);
}

// A path holding a NUL names no file: the system would end it at the NUL and send that file's
// bytes as a picture. A task row may hold such a path from before; it is left out as a missing
// file is.
TEST_F(Sending, AReferenceHoldingANulIsLeftOutLikeAMissingFile) {
    const TempDir refs;
    // This file has to exist: if the path were cut at the NUL it would name a real file, and the
    // attachment count below would show it.
    write_file(refs / "secret.db", "bí mật của người dùng");
    noise_jpeg(refs / "photo.jpg", 64, 48, 90);
    queue(json::parse(R"([{"run": 0}])").as_array());

    // The NUL is appended as a char, which std::string keeps inside the path; within a C string
    // literal it would end the text.
    run(client_->submit("image", "mèo", "9:16",
                        {{(refs / "secret.db").string() + '\0' + ".png", "ref", ""},
                         {(refs / "photo.jpg").string(), "ref", ""}}));

    const auto sends = logged("send");
    ASSERT_EQ(sends.size(), 1u);
    const auto& atts = sends[0].at("attachments").as_array();
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(atts[0].at("filename"), json::value("photo.jpg"));
}

TEST_F(Sending, ABrokenConnectionIsMendedOnceWhileAnotherWaitGoesOn) {
    // Two answers are queued, one for the conversation that is waited on and one for the request
    // sent while that wait runs.
    queue(json::parse(R"([{"run": 8}, {}])").as_array());
    util::clock::set_scale(0.2);
    const std::string waited = start_conversation();
    std::vector<engine::muse::MediaItem> media;
    // Named: the coroutine refers to the closure, which must outlive it.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const auto waiting = [&]() -> asio::awaitable<void> {
        auto request = wait_for(waited, "image", 300);
        media = co_await client_->wait_result(std::move(request));
    };
    const auto wait = util::spawn_task(loop_.get_executor(), waiting());

    // Set after the first conversation has started, so the fault hits the first send of the submit
    // below.
    configure({{"send_faults", json::array{"transport"}}});
    const std::string id = run(client_->submit("video", "sóng biển", "16:9", {}));
    EXPECT_NE(id, waited);
    // The log names the reason taken from the page's record and appears once, matching the single
    // refresh.
    EXPECT_THAT(lines_, ElementsAre("[Muse] Muse không nhận tin (send_failed) → làm mới phiên rồi "
                                    "gửi lại"));
    EXPECT_EQ(client_->refresh_gen(), 1);
    std::vector<std::string> results;
    for (const auto& send : logged("send"))
        results.emplace_back(send.at("result").as_string());
    // In order: the send that opened the waited conversation, the broken one, and its one resend
    // after the refresh.
    EXPECT_THAT(results, ElementsAre("ok", "transport", "ok"));

    run(wait.join());
    // The refresh reloaded the page under this wait, which must carry on and still deliver its
    // picture.
    EXPECT_EQ(wait.error(), nullptr);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].kind, "image");
}

TEST_F(Sending, ABrokenPageIsMendedByTheRefreshNotByTheNextMessage) {
    util::clock::set_scale(0.2);
    // Unlike send_faults, which lists faults for single sends, this one stays with the loaded
    // page. A resend without a reload would fail again.
    configure({{"page_send_fault", "transport"}});
    // Until the page is loaded again, every message from it fails, not just the next.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(js("window.__cv.send('x', [], null)").at("error").at("kind"), "transport");

    const std::string id = run(client_->submit("image", "mèo", "9:16", {}));
    EXPECT_THAT(lines_, ElementsAre("[Muse] Muse không nhận tin (send_failed) → làm mới phiên rồi "
                                    "gửi lại"));
    EXPECT_EQ(client_->refresh_gen(), 1);
    const auto sends = logged("send");
    std::vector<std::string> results;
    for (const auto& send : sends)
        results.emplace_back(send.at("result").as_string());
    // Two faults come from the direct calls above and one from the submit's first try; only the
    // resend from the reloaded page succeeds.
    EXPECT_THAT(results, ElementsAre("transport", "transport", "transport", "ok"));
    EXPECT_EQ(sends.back().at("thread"), json::value(id));
    // The load number of the last send is higher than that of the first, which proves it came from
    // a newer page load.
    EXPECT_GT(sends.back().at("load").as_int64(), sends.front().at("load").as_int64());
}

TEST_F(Sending, AMessageMuseTookWhoseAnswerBrokeOffIsNeverSentAgain) {
    util::clock::set_scale(0.2);
    queue(json::parse(R"([{"run": 0}])").as_array());
    const std::string id = start_conversation();
    run(client_->wait_result(wait_for(id, "image", 60)));
    // The faults are used up in order: the new conversation gets the cut answer, the known one
    // gets the empty answer.
    configure({{"send_faults", json::array{"accepted_cut", "accepted_empty"}}});

    // A new conversation's id was in the lost answer: the request fails as it is.
    try {
        run(client_->submit("image", "chó", "1:1", {}));
        ADD_FAILURE() << "submitted";
    } catch (const engine::muse::AnswerLost& error) {
        // Only the start of the message is compared. The record says ok is true with no session
        // id, which is how an accepted message with a lost answer differs from a refusal.
        EXPECT_THAT(error.what(),
                    StartsWith("Muse không nhận yêu cầu: {\"ok\": true, \"sessionId\": null, "
                               "\"reason\": \"answer_lost\", \"error\": {\"kind\": "
                               "\"answer_lost\""));
    }
    // In a known conversation Muse has the message, and the request goes on there.
    EXPECT_EQ(run(client_->submit("image", "mèo", "1:1", {}, id)), id);

    // No refresh and no log line: resending here could put the same request to Muse twice.
    EXPECT_EQ(client_->refresh_gen(), 0);
    EXPECT_THAT(lines_, IsEmpty());
    std::vector<std::string> answers;
    for (const auto& send : logged("send"))
        answers.emplace_back(send.contains("answer") ? send.at("answer").as_string() : "");
    // One send opened the conversation and each submit made one more. A resend would show up as a
    // fourth entry.
    EXPECT_THAT(answers, ElementsAre("", "accepted_cut", "accepted_empty"));
}

TEST_F(Sending, ASendRefusedForWantOfALoginIsALostLogin) {
    util::clock::set_scale(0.2);
    queue(json::parse(R"([{"run": 0}])").as_array());
    const std::string id = start_conversation();
    configure({{"send_faults", json::array{"expired"}}});
    try {
        run(client_->submit("image", "mèo", "1:1", {}));
        ADD_FAILURE() << "submitted";
    } catch (const NotLoggedIn& error) {
        // The refused send is reported with the same text as an expired session, not as a refusal
        // of the request.
        EXPECT_EQ(error.what(), engine::muse::SESSION_OVER);
    }
    // The session stays over: the answer in a conversation is refused the same way.
    EXPECT_THROW(run(client_->say(id, "tiếp")), NotLoggedIn);
    // A refresh is for broken connections; it is not tried for a lost login.
    EXPECT_EQ(client_->refresh_gen(), 0);
    // The count includes the send that opened the conversation, which leaves a single logged send
    // for the submit and the chat line together.
    EXPECT_EQ(logged("send").size(), 2u);
}

// One row: the faults to inject, whether the request goes into an existing conversation, and the
// outcome. A null error is only usable with an existing conversation, because success is then
// checked by getting the same id back.
struct RefusalCase {
    const char* name;
    const char* faults;  // the sends' faults, as JSON
    bool into_conversation;
    const char* error;  // null: the send goes through
    int refreshes;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusals : public MuseOperations, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreToldWithThePagesRecord) {
    const RefusalCase& c = GetParam();
    util::clock::set_scale(0.2);
    std::optional<std::string> conversation;
    if (c.into_conversation) {
        queue(json::parse(R"([{"run": 0}])").as_array());
        conversation = start_conversation();
        // Lets the first answer finish before the fault is set, so the request goes into a
        // conversation with nothing pending.
        run(client_->wait_result(wait_for(*conversation, "image", 60)));
    }
    configure({{"send_faults", json::parse(c.faults)}});
    std::string outcome;
    try {
        const std::string id = run(client_->submit("image", "mèo", "1:1", {}, conversation));
        // No row expects "new" or "other", so a request that goes through when it should fail, or
        // that lands in another conversation, does not pass.
        outcome = conversation ? (id == *conversation ? "same" : "other") : "new";
    } catch (const GenerationError& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, c.error ? c.error : "same");
    EXPECT_EQ(client_->refresh_gen(), c.refreshes);
}

// A policy refusal is final and costs no refresh. After "send_failed" there is one refresh and one
// resend, and a second failure is reported without another refresh. An accepted send without an id
// is an error for a new conversation, which could not be followed, but not inside a known one,
// where the caller already has the id.
INSTANTIATE_TEST_SUITE_P(
    Muse, Refusals,
    ::testing::Values(
        RefusalCase{
            "Rejected", R"(["rejected"])", false,
            "Muse không nhận yêu cầu: {\"ok\": false, \"sessionId\": null, \"reason\": "
            "\"rejected\", \"error\": {\"kind\": \"policy\", \"name\": \"ContentRefused\"}}",
            0},
        RefusalCase{"FailedTwice", R"(["send_failed", "send_failed"])", false,
                    "Muse không nhận yêu cầu: {\"ok\": false, \"sessionId\": null, \"reason\": "
                    "\"send_failed\", \"error\": null}",
                    1},
        RefusalCase{"NoIdForANewConversation", R"(["no_id"])", false,
                    "Muse không nhận yêu cầu: {\"ok\": true, \"sessionId\": null, \"reason\": "
                    "null, \"error\": null}",
                    0},
        RefusalCase{"NoIdInAConversation", R"(["no_id"])", true, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sending, AChatLineGoesAsItIsAndARefusalNamesTheAnswer) {
    util::clock::set_scale(0.2);
    // A chat line asks for no kind of file: the answer to it is told to bring one.
    queue(json::parse(R"([{"run": 0}, {"run": 0, "files": [{"kind": "image"}]}])").as_array());
    const std::string id = start_conversation();
    run(client_->wait_result(wait_for(id, "image", 60)));
    // Taken before the chat line goes out and handed to the wait below, so files already in the
    // conversation can be told from the one the answer brings.
    const auto before = run(client_->media_paths(id));
    run(client_->say(id, "  Được, hãy tạo ảnh đi. "));
    // The spaces at both ends survive and no heading is added, unlike in submit, which trims the
    // prompt and puts the kind above it.
    EXPECT_EQ(logged("send").back().at("text"), json::value("  Được, hãy tạo ảnh đi. "));
    EXPECT_THAT(logged("send").back().at("attachments").as_array(), IsEmpty());

    EXPECT_EQ(run(client_->wait_result(wait_for(id, "image", 60, before, true))).size(), 1u);
    configure({{"send_faults", json::array{"rejected"}}});
    try {
        run(client_->say(id, "tiếp"));
        ADD_FAILURE() << "said";
    } catch (const GenerationError& error) {
        // The opening words differ from those for a refused request, so a reader of the error can
        // tell which of the two calls failed.
        EXPECT_THAT(error.what(),
                    ::testing::StartsWith("Muse không nhận câu trả lời: {\"ok\": false"));
    }
}

}  // namespace
}  // namespace corvane::test
