// Waiting for a result through the page: answers in words, rewritten files, the time limit,
// and approval requests refused on the way.
#include "engine/cdp.hpp"
#include "ops_fixture.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::muse::GenerationError;
using engine::muse::NoMediaReply;

// One answer without files, and the exception it must lead to.
struct WordsCase {
    const char* name;
    const char* texts;  // Muse's answer texts, as JSON
    const char* message;
    // True when asking again cannot help, as with a used-up limit.
    bool hopeless;
};

void PrintTo(const WordsCase& c, std::ostream* out) {
    *out << c.name;
}

// Runs one conversation per case, each ending in text alone.
class AnswerInWords : public MuseOperations, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(AnswerInWords, IsNoMediaReplyTellingWhetherToAskAgain) {
    const WordsCase& c = GetParam();
    // The run finishes with an empty file list, so the texts are all that the wait has to report.
    queue(json::array{
        json::object{{"run", 1}, {"files", json::array{}}, {"texts", json::parse(c.texts)}}});
    util::clock::set_scale(0.1);
    const std::string id = start_conversation();
    try {
        run(client_->wait_result(wait_for(id, "image", 300)));
        // A normal return would otherwise pass unnoticed, since the checks sit in the handler.
        ADD_FAILURE() << "a file came";
    } catch (const NoMediaReply& reply) {
        EXPECT_STREQ(reply.what(), c.message);
        EXPECT_EQ(reply.hopeless, c.hopeless);
    }
}

// Several texts are joined with " | " in their order, and an empty list gets fixed words instead.
// A limit named in the second text is enough to make the reply hopeless, while a question or
// silence leaves room for another try.
INSTANTIATE_TEST_SUITE_P(
    Muse, AnswerInWords,
    ::testing::Values(
        WordsCase{"AQuestion", R"(["Bạn muốn ảnh theo phong cách nào?"])",
                  "Muse trả lời nhưng không có file: Bạn muốn ảnh theo phong cách nào?", false},
        WordsCase{"AUsageLimit", R"(["Đang xử lý…", "Reached your usage limit for this week."])",
                  "Muse trả lời nhưng không có file: Đang xử lý… | Reached your usage limit for "
                  "this week.",
                  true},
        WordsCase{"NoWords", "[]", "Muse trả lời nhưng không có file: không có nội dung", false}),
    [](const auto& info) { return std::string(info.param.name); });

class Waiting : public MuseOperations {};

// The queue holds one answer per message: the opening message takes the 50000-byte file and the
// follow-up takes the 60000-byte one at the same path.
TEST_F(Waiting, AFileRewrittenUnderItsPathWithANewSizeIsNew) {
    queue(json::parse(R"([
        {"run": 1, "files": [{"kind": "image", "name": "a.png", "bytes": 50000}]},
        {"run": 1, "files": [{"kind": "image", "name": "a.png", "bytes": 60000}]}])")
              .as_array());
    util::clock::set_scale(0.2);
    const std::string id = start_conversation();
    const auto first = run(client_->wait_result(wait_for(id, "image", 300)));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes, 50000);

    const auto skip = run(client_->media_paths(id));
    // The keys of files already seen are what the next wait skips. A key must therefore depend on
    // the size as well as the path, or the rewritten file would be passed over until the time
    // limit.
    EXPECT_EQ(skip, std::vector{engine::muse::media_key(first[0])});
    run(client_->say(id, "Làm lại to hơn"));
    const auto again = run(client_->wait_result(wait_for(id, "image", 300, skip, true)));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].path, first[0].path);
    EXPECT_EQ(again[0].bytes, 60000);
}

TEST_F(Waiting, ARunThatNeverEndsIsStoppedAtTheTimeLimit) {
    queue(json::parse(R"([{"never_finish": true}])").as_array());
    util::clock::set_scale(0.05);
    const std::string id = start_conversation();
    try {
        // The fraction shows how the message is made: 30.9 is cut to 30, where rounding would give
        // 31.
        run(client_->wait_result(wait_for(id, "video", 30.9)));
        ADD_FAILURE() << "a file came";
    } catch (const NoMediaReply&) {
        // Handled ahead of GenerationError so that running out of time and an answer in words are
        // told apart.
        ADD_FAILURE() << "taken for an answer in words";
    } catch (const GenerationError& error) {
        EXPECT_STREQ(error.what(), "Quá 30 giây chưa có kết quả");
    }
    // Giving up must also stop the run on Muse's side, with a single cancel sent while it is still
    // going.
    const auto cancels = logged("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].at("thread"), json::value(id));
    EXPECT_EQ(cancels[0].at("running"), json::value(true));
}

TEST_F(Waiting, RefusesTheRunsApprovalRequestAndGetsItsFile) {
    queue(json::parse(R"([{"run": 1, "approvals": [{"label": "Cho phép thanh toán?"}]}])")
              .as_array());
    util::clock::set_scale(0.2);
    // Read before the conversation starts, so that whatever the run asks for is later than this
    // time.
    const std::int64_t since = now_ms();
    const std::string id = start_conversation();
    auto request = wait_for(id, "image", 300);
    request.since_ms = since;
    const auto media = run(client_->wait_result(std::move(request)));
    ASSERT_EQ(media.size(), 1u);
    // The request is refused once, not again on each poll, and the wait goes on to return the
    // file.
    const auto decisions = logged("decide");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].at("decision"), json::value("deny"));
    // The refusal is also reported to the user, quoting the request's label.
    EXPECT_EQ(lines_, std::vector<std::string>{"[Muse] Tự từ chối yêu cầu \"Cho phép thanh toán?\" "
                                               "(không cần cho việc tạo ảnh/video)"});
}

// A finished file is not enough to end the wait: the conversation must also appear in the list.
// The test hides it, lets the wait poll, then shows it again.
TEST_F(Waiting, AConversationMissingFromTheListIsWaitedForUntilItShows) {
    queue(json::parse(R"([{"run": 0}])").as_array());
    util::clock::set_scale(0.1);
    const std::string id = start_conversation();
    const auto hide = [&](bool hidden) {
        control("conversation",
                json::object{{"account", kAccount}, {"thread", id}, {"hidden", hidden}});
    };
    hide(true);
    std::vector<engine::muse::MediaItem> media;
    // Named: the coroutine refers to the closure, which must outlive it.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    const auto waiting = [&]() -> asio::awaitable<void> {
        // Writes to a local of the test, so the task has to be joined before the test ends.
        media = co_await client_->wait_result(wait_for(id, "image", 600));
    };
    const auto wait = util::spawn_task(loop_.get_executor(), waiting());
    // Several polls find the file but not the conversation in the list.
    const int before = *calls_;
    run(util::clock::sleep(20));
    // Further calls show that the task is still polling and not merely stuck.
    EXPECT_GE(*calls_ - before, 6);
    EXPECT_FALSE(wait.done());
    EXPECT_TRUE(media.empty());

    hide(false);
    // Both the task's error and the media are final only after this.
    run(wait.join());
    EXPECT_EQ(wait.error(), nullptr);
    EXPECT_EQ(media.size(), 1u);
}

TEST_F(Waiting, APollThePageCannotReadEndsTheWaitWithItsRefusal) {
    queue(json::parse(R"([{"run": 0}])").as_array());
    util::clock::set_scale(0.1);
    const std::string id = start_conversation();
    // Gives the refusal's text, or a marker if the wait succeeds. Other exception types are let
    // through and fail the test.
    const auto failure = [&] {
        try {
            run(client_->wait_result(wait_for(id, "image", 60)));
        } catch (const engine::cdp::CDPError& error) {
            return std::string(error.what());
        }
        return std::string("(a file came)");
    };
    // The page polls the list on its own too: enough failures that it cannot use them all up.
    configure({{"list_failures", 100}});
    EXPECT_EQ(
        failure(),
        "Muse: từ chối sessions (HTTP 503): Muse tạm thời không đọc được danh sách hội thoại");
    // Cleared before the next part, or the list would be refused first again and the
    // conversation's own refusal would not be reached.
    configure({{"list_failures", 0}});
    const auto conversation_failures = [&](int failures) {
        control("conversation",
                json::object{{"account", kAccount}, {"thread", id}, {"failures", failures}});
    };
    conversation_failures(100);
    EXPECT_EQ(failure(),
              "Muse: từ chối result (HTTP 503): Muse tạm thời không đọc được hội thoại này");
    conversation_failures(0);
    // The same conversation still delivers its file, so a wait that ended in a refusal can simply
    // be repeated.
    EXPECT_EQ(run(client_->wait_result(wait_for(id, "image", 60))).size(), 1u);
}

// Unlike a failed wait, a refused cancel does not throw: the refusal comes back as a JSON string
// in place of the usual answer.
TEST_F(Waiting, CancelOfAConversationThePageDoesNotKnowGivesTheErrorText) {
    const json::value answer = run(client_->cancel("không-có"));
    ASSERT_TRUE(answer.is_string());
    EXPECT_EQ(answer, json::value("Muse: từ chối cancel (HTTP 404): Không có hội thoại này"));
}

}  // namespace
}  // namespace corvane::test
