// The chat round trip's rules on a scripted page and a scaled clock: when the wait ends, what
// counts as the reply, approvals while Muse runs, the four-minute limit and the rename.
#include "writer/round_trip.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/page.hpp"
#include "engine/muse/page_records.hpp"
#include "support/store_fixture.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace corvane::writer {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace muse = engine::muse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSession = "5e551011-aaaa-4bbb-8ccc-000000000001";

// What the page shows at one look at the conversation.
struct Look {
    // False leaves the conversation out of the session list altogether, which is different from
    // listing it as idle.
    bool listed = true;
    bool running = false;
    json::array events;
};

json::object text_event(std::string text) {
    return {{"type", "text"}, {"text", std::move(text)}};
}

// A page whose conversation looks as `script(poll)` says at each poll (counted from 1).
class ScriptedPage final : public muse::MusePage {
public:
    // By default the conversation is listed, idle and without text, so a test that expects a reply
    // has to set its own script.
    std::function<Look(int poll)> script = [](int) { return Look{}; };
    json::value send_answer = json::object{{"ok", true}, {"sessionId", kSession}};
    bool rename_fails = false;

    // Counts over the life of the page, not per ask(): a second ask in the same test goes on from
    // the number where the first one stopped.
    int polls = 0;
    int history_reads = 0;
    std::vector<std::string> sent;
    std::vector<std::int64_t> denied_since;
    std::vector<std::string> renames;

    bool session_alive() const override { return true; }

    asio::awaitable<json::value> _js(std::string expr, double) override {
        // Answered outside the coroutine. See docs/DEVELOPING.md, coroutine pitfalls.
        co_return answer(expr);
    }

    asio::awaitable<muse::SendResult> _send(std::string text, std::vector<muse::Attachment> atts,
                                            std::optional<std::string> into) override {
        // The round trip must send plain text into a new conversation: no attachments and no
        // existing session to write into.
        EXPECT_TRUE(atts.empty());
        EXPECT_FALSE(into);
        sent.push_back(std::move(text));
        co_return muse::send_result_of(send_answer);
    }

    muse::GenerationError _send_error(const muse::SendResult& r,
                                      std::string_view what) const override {
        // The raw record is part of the message, so the refusal tests can compare it in full,
        // missing and empty session ids included.
        return muse::GenerationError("Muse không nhận " + std::string(what) + ": " +
                                     util::json_text(r.record, util::kJsonUnicode));
    }

    asio::awaitable<int> deny_approvals(std::int64_t since_ms) override {
        // Records the moment from which approvals are to be denied. The number of entries also
        // tells how many polls found Muse running.
        denied_since.push_back(since_ms);
        co_return 0;
    }

    // Nothing else is used by the round trip.
    void set_vpn(bool, std::string) override { unused(); }
    void forget_vpn_port() override { unused(); }
    asio::awaitable<muse::PageState> ensure_ready(std::optional<engine::ProxyRecord>) override {
        unused();
    }
    asio::awaitable<void> open(std::optional<engine::ProxyRecord>, bool) override { unused(); }
    asio::awaitable<muse::PageState> state() override { unused(); }
    asio::awaitable<std::string> submit(std::string, std::string, std::string,
                                        std::vector<muse::RefItem>,
                                        std::optional<std::string>) override {
        unused();
    }
    asio::awaitable<void> say(std::string, std::string) override { unused(); }
    asio::awaitable<std::vector<std::string>> media_paths(std::string) override { unused(); }
    asio::awaitable<std::vector<muse::MediaItem>> wait_result(muse::WaitRequest) override {
        unused();
    }
    asio::awaitable<std::string> download(std::string) override { unused(); }
    asio::awaitable<void> download_to(std::string, std::filesystem::path) override { unused(); }
    asio::awaitable<json::value> cancel(std::string) override { unused(); }
    asio::awaitable<muse::QuotaInfo> quota() override { unused(); }
    asio::awaitable<muse::PageState> refresh_session() override { unused(); }
    asio::awaitable<std::vector<std::string>> conversation_ids() override { unused(); }
    asio::awaitable<void> close() override { unused(); }

private:
    // The look taken at the latest session poll. A history read that follows is answered from it,
    // so the status and the text of one poll belong together.
    Look current_;

    // Stands in for the page's script calls by matching their text. An expression it does not know
    // throws, so a changed or added page call shows up as a failure instead of getting an empty
    // answer.
    json::value answer(const std::string& expr) {
        if (expr == "window.__cv.sessions()") {
            // The counter goes up before the script runs, so the first poll is number 1. The
            // script may also change the test's state here, before the round trip acts on the
            // answer.
            current_ = script(++polls);
            // A foreign conversation that is running at every poll. The round trip has to find its
            // own by id; taking any running entry for its own would keep it waiting until the
            // limit.
            json::array list{json::object{{"id", "other"}, {"status", "running"}}};
            if (current_.listed) {
                list.push_back(json::object{{"id", kSession},
                                            {"status", current_.running ? "running" : "idle"}});
            }
            return list;
        }
        if (expr.starts_with("window.__cv.history(")) {
            EXPECT_EQ(expr, "window.__cv.history(\"" + kSession + "\", 50)");
            ++history_reads;
            return json::object{{"events", current_.events}};
        }
        if (expr.starts_with("window.__cv.renameSession(")) {
            // Recorded before the possible throw, so a test can check the call even when the
            // rename fails.
            renames.push_back(expr);
            if (rename_fails) throw std::runtime_error("page gone");
            return nullptr;
        }
        throw std::logic_error("unexpected page call " + expr);
    }

    [[noreturn]] static void unused() { throw std::logic_error("not used by the round trip"); }
};

class RoundTrip : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The scale belongs to the whole process, not to the fixture, which is why TearDown sets
        // it back to 1 for the tests that follow.
        util::clock::set_scale(0.2);
    }
    void TearDown() override {
        util::clock::set_scale(1);
        StoreTest::TearDown();
    }

    // Runs one round trip to its end on a loop of its own. The page and the last-send map are
    // fixture members, so they outlive the coroutine and carry their state over to the next ask of
    // the same test.
    Chat ask(std::string title = "") {
        asio::io_context loop;
        auto done = asio::co_spawn(
            loop, ask_on(page_, last_send_, "acc1", "Viết đi", std::move(title)), asio::use_future);
        // Nothing else drives the coroutine, so the loop must have run out before get(). An
        // exception of the coroutine is held in the future and comes out of get(), which lets the
        // tests catch it around ask().
        loop.run();
        return done.get();
    }

    // The refusal's status and text.
    std::pair<int, std::string> refusal() {
        // Only an HttpError counts as a refusal; an exception of another type passes through and
        // fails the test. If nothing is thrown the failure is recorded and the empty pair is
        // returned.
        try {
            ask();
        } catch (const api::HttpError& refused) {
            return {refused.status(), std::string(refused.detail().as_string())};
        }
        ADD_FAILURE() << "not refused";
        return {};
    }

    ScriptedPage page_;
    LastSend last_send_;
};

// Muse is never seen running here, so idle with text could mean that it has not started yet. Such
// text ends the wait only once twelve seconds have passed, though the history is read at each of
// the five polls.
TEST_F(RoundTrip, AnAnswerBeforeTheFirstPollCountsOnlyAfterTwelveSeconds) {
    page_.script = [](int) { return Look{true, false, json::array{text_event("xong")}}; };
    const util::clock::Stopwatch watch;
    const Chat chat = ask();
    EXPECT_EQ(chat.session_id, kSession);
    EXPECT_EQ(chat.reply, "xong");
    // Poll 4 comes at 10 s, poll 5 at 12.5 s: the first past 12.
    EXPECT_EQ(page_.polls, 5);
    EXPECT_EQ(page_.history_reads, 5);
    EXPECT_GT(watch.seconds(), 12);
    // Approvals are denied only at polls that find the conversation running, and here none does.
    EXPECT_TRUE(page_.denied_since.empty());
    EXPECT_THAT(page_.sent, ElementsAre("Viết đi"));
    EXPECT_EQ(db::logs_since(0).back().text,
              "[Viết kịch bản] Đã gửi yêu cầu cho Muse (chat 5e551011)");
}

// Being absent from the list must not stop the history from being read; the wait follows the same
// twelve-second rule and ends at the same fifth poll.
TEST_F(RoundTrip, AConversationNotListedCountsAsNotRunning) {
    page_.script = [](int) { return Look{false, false, json::array{text_event("xong")}}; };
    EXPECT_EQ(ask().reply, "xong");
    EXPECT_EQ(page_.polls, 5);
}

// Having been seen running lifts the twelve-second rule, so poll 3, at 7.5 s, is enough. The
// half-written text of poll 2 is never read, and the reply joins only the text events, one per
// line, leaving out the user's message and the image.
TEST_F(RoundTrip, OnceSeenRunningTheFirstFinishedLookWithTextEndsTheWait) {
    page_.script = [](int poll) {
        if (poll == 1) return Look{};  // not started yet: no text
        if (poll == 2) return Look{true, true, json::array{text_event("nửa chừng")}};
        return Look{
            true, false,
            json::array{json::object{{"type", "user"}, {"text", "Viết đi"}}, text_event("A"),
                        json::object{{"type", "image"}, {"text", ""}}, text_event("B")}};
    };
    const Chat chat = ask();
    EXPECT_EQ(chat.reply, "A\nB");
    EXPECT_EQ(page_.polls, 3);
    EXPECT_EQ(page_.history_reads, 2);  // none while running
    ASSERT_EQ(page_.denied_since.size(), 1u);
    // The mark lies 5000 ms before the recorded send.
    EXPECT_EQ(page_.denied_since[0], last_send_.at("acc1") - 5000);
}

// Polls 1 and 2 find Muse running and poll 3 ends the wait, hence two denials. The script moves
// the mark during poll 2, before that poll's denial, so a difference of 7000 shows that the map is
// looked up at each poll and not once at the start.
TEST_F(RoundTrip, ApprovalsAreDeniedFromTheAccountsLatestSend) {
    page_.script = [this](int poll) {
        // Another message into the same account moves the mark on.
        if (poll == 2) last_send_["acc1"] += 7000;
        return Look{true, poll < 3, json::array{text_event("x")}};
    };
    ask();
    ASSERT_EQ(page_.denied_since.size(), 2u);
    EXPECT_EQ(page_.denied_since[1] - page_.denied_since[0], 7000);
}

// An accepted send needs both a true "ok" and a session id that is not empty. A record that fails
// either test, or is null, is refused with status 400 before the first poll.
TEST_F(RoundTrip, RefusedSends) {
    struct Case {
        json::value answer;
        std::string detail;
    };
    for (const auto& [answer, detail] : std::vector<Case>{
             {json::object{{"ok", true}}, "Muse không nhận yêu cầu: {\"ok\": true}"},
             {json::object{{"ok", true}, {"sessionId", ""}},
              "Muse không nhận yêu cầu: {\"ok\": true, \"sessionId\": \"\"}"},
             {json::object{{"ok", false}, {"reason", "send_failed"}, {"sessionId", "x"}},
              "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"send_failed\", "
              "\"sessionId\": \"x\"}"},
             {nullptr, "Muse không nhận yêu cầu: null"}}) {
        page_.send_answer = answer;
        // Emptied for each case, so that an entry found afterwards was written by this very send.
        last_send_.clear();
        EXPECT_EQ(refusal(), std::make_pair(400, detail));
        EXPECT_TRUE(last_send_.contains("acc1"));  // recorded before the send
        EXPECT_EQ(page_.polls, 0);
    }
}

TEST_F(RoundTrip, FourMinutesWithoutTextAreRefusedOnAScaledClock) {
    util::clock::set_scale(0.01);
    page_.script = [](int) { return Look{true, true, {}}; };
    EXPECT_EQ(refusal(),
              std::make_pair(400, std::string("Muse chưa trả lời sau 4 phút — thử lại sau")));
    // One poll every 2.5 s for 240 s, give or take the last one.
    EXPECT_GE(page_.polls, 40);
    EXPECT_LE(page_.polls, 96);
    // Muse runs at every poll, and the history is not read while it runs.
    EXPECT_EQ(page_.history_reads, 0);
}

// Poll 1 comes at 2.5 s, too early for its text to end the wait, and from poll 2 on the history is
// not read again. At the limit the draft of poll 1 is returned instead of the refusal.
TEST_F(RoundTrip, TextReadBeforeTheLimitIsKeptWhenTimeRunsOut) {
    util::clock::set_scale(0.01);
    // Text shows once, then Muse runs again until the end.
    page_.script = [](int poll) {
        if (poll == 1) return Look{true, false, json::array{text_event("bản nháp")}};
        return Look{true, true, {}};
    };
    EXPECT_EQ(ask().reply, "bản nháp");
    EXPECT_GE(page_.polls, 40);
}

TEST_F(RoundTrip, TheTitleIsCutTo120CharactersAndARenameFailureIsIgnored) {
    page_.script = [](int poll) { return Look{true, poll == 1, json::array{text_event("x")}}; };
    // An empty title means no rename call. This ask takes polls 1 and 2; the later ones start at
    // poll 3, never see Muse running, and so end by the twelve-second rule.
    ask("");
    EXPECT_TRUE(page_.renames.empty());
    const std::string title = std::string(100, 'a') + std::string(50, 'b');
    page_.rename_fails = true;
    EXPECT_EQ(ask(title).reply, "x");
    ASSERT_EQ(page_.renames.size(), 1u);
    // 100 a's and the first 20 b's make the 120 characters kept.
    EXPECT_EQ(page_.renames[0], "window.__cv.renameSession(\"" + kSession + "\", \"" +
                                    std::string(100, 'a') + std::string(20, 'b') + "\")");
    page_.renames.clear();
    ask("[Phim] dàn ý — Mèo");
    ASSERT_EQ(page_.renames.size(), 1u);
    EXPECT_THAT(page_.renames[0], HasSubstr("\\u00e0n \\u00fd"));  // escaped as \u sequences
}

// The error comes from the first session poll. It must arrive as the same type with the same text,
// not turned into an HttpError, so that callers can tell a lost page from a refusal.
TEST_F(RoundTrip, PageCallFailuresPassUnchanged) {
    page_.script = [](int) -> Look {
        throw engine::muse::GenerationError("Mất kết nối với Chrome");
    };
    try {
        ask();
        ADD_FAILURE() << "no error";
    } catch (const engine::muse::GenerationError& error) {
        EXPECT_STREQ(error.what(), "Mất kết nối với Chrome");
    }
}

}  // namespace
}  // namespace corvane::writer
