/*
 * Drives a CDPSession against a fake DevTools endpoint and checks the text it sends, the results
 * it hands back and the error each failure turns into. Most tests give with_session two halves: a
 * script that the endpoint runs for a received command, and a coroutine that sends commands
 * through the session. with_session connects, runs the coroutine to its end and then closes, so
 * locals captured by both halves can be checked once it returns. Tests about the exact command
 * text or about the time before a connection build the server and session themselves.
 * Parameterised tests cover the tables of reply shapes, script outcomes and time limits.
 */
#include "engine/cdp.hpp"

#include "support/engine_env.hpp"
#include "support/fake_devtools.hpp"
#include "util/clock.hpp"
#include "util/timeout.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace corvane::engine::cdp {
namespace {

namespace asio = boost::asio;
using test::FakeDevTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Script = FakeDevTools::Script;

// to_number takes whichever number kind the parser stored and throws if the value does not fit,
// whereas as_int64 would insist on one kind.
std::int64_t id_of(const json::object& command) {
    return command.at("id").to_number<std::int64_t>();
}

// Sizes differ, so frames that got mixed up could not pass for each other. Built outside the
// coroutines: g++ 12 miscompiles braced initialiser lists inside them. See docs/DEVELOPING.md,
// coroutine pitfalls.
json::object echo_params(int i) {
    // For i = 27 this gives 1000 + 27 * 997 = 27919 letters 'b'. Letters repeat after 26 steps,
    // but the lengths never do, so two payloads always differ.
    return {{"i", i}, {"text", std::string(1000 + i * 997, static_cast<char>('a' + i % 26))}};
}

// Checks made inside the coroutines are EXPECT_ macros, because ASSERT_ macros contain a plain
// return, which a coroutine may not have.
class CDPSessionTest : public test::EngineTest {
protected:
    std::shared_ptr<CDPSession> connect(FakeDevTools& server) {
        auto session = std::make_shared<CDPSession>(server.ws_url());
        // The pointer comes from connect() itself, so a connect that throws leaves the caller
        // without a session.
        return run(session->connect());
    }

    // Runs `work` with a session connected to a fake endpoint that follows `script`.
    template <class Work>
    void with_session(Script script, Work work) {
        // Declared before the session, so the endpoint outlives the test's own pointer to it.
        FakeDevTools server(std::move(script));
        auto session = connect(server);
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine.
        // `work` is a parameter of this function, so they stay valid across every suspension.
        run(work(session, server));
        // Also reached after tests in which the connection was already lost, so close() has to
        // accept a session that has ended.
        run(session->close());
    }

    // The text of the CDPError that the command fails with.
    static asio::awaitable<std::string> send_error(std::shared_ptr<CDPSession> s,
                                                   std::string method, double timeout = 60) {
        // Stays in place when the command succeeds, and matches no expected text, so an unexpected
        // success shows up as a plain mismatch. The function is static so that lambdas that
        // capture nothing can call it.
        std::string text = "(no CDPError)";
        try {
            co_await s->send(std::move(method), {}, timeout);
        } catch (const CDPError& e) {
            text = e.what();
        }
        co_return text;
    }

    // An awaitable does not start until it is run. The command passed in therefore does its work
    // inside the try block, and an error it throws on the way is caught here.
    std::string error_of(asio::awaitable<json::object> command) {
        try {
            run(std::move(command));
        } catch (const CDPError& error) {
            return error.what();
        }
        return "(no CDPError)";
    }
};

// A refused send must not use up a number: if the one before connect() counted, "A" would go out
// with id 2. The params member is written even when the caller gives none.
TEST_F(CDPSessionTest, CommandsCarryIdsFromOneAndParamsAlways) {
    FakeDevTools server;
    auto session = std::make_shared<CDPSession>(server.ws_url());
    EXPECT_EQ(error_of(session->send("Page.enable")), NOT_CONNECTED);  // takes no id
    run(session->connect());
    EXPECT_TRUE(session->alive());
    run(session->send("A"));
    run(session->send("B", {}));
    run(session->send("C", {{"x", 1}}));
    run(session->close());
    // The blanks after colons and commas are part of what is checked. json::serialize writes none,
    // so these texts would not match its output.
    EXPECT_THAT(server.raw_commands(),
                ElementsAre(R"({"id": 1, "method": "A", "params": {}})",
                            R"({"id": 2, "method": "B", "params": {}})",
                            R"({"id": 3, "method": "C", "params": {"x": 1}})"));
}

// Characters beyond U+FFFF need two escapes. The emoji is U+1F600: less 0x10000 that leaves
// 0xF600, whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
TEST_F(CDPSessionTest, TextOutsideAsciiIsEscaped) {
    FakeDevTools server;
    auto session = connect(server);
    run(session->send("Runtime.evaluate", {{"expression", "'Tiếng Việt 😀'"}}));
    run(session->close());
    // In a raw string the backslashes are literal, so the search is for the escapes themselves and
    // not for the letters.
    EXPECT_THAT(server.raw_commands().at(0), HasSubstr(R"('Ti\u1ebfng Vi\u1ec7t \ud83d\ude00')"));
}

TEST_F(CDPSessionTest, RepliesFindTheirCommandsInAnyOrder) {
    // The first three commands are answered together, last one first.
    std::vector<std::int64_t> held;
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            held.push_back(id_of(command));
            // A session that waited for each reply before sending the next command would get stuck
            // here, as nothing is answered until the third command arrives.
            if (held.size() < 3) return;
            // Ids 1, 2, 3 are answered as 3, 2, 1, each reply carrying its own id as "n", so
            // pairing replies by arrival order would give the first caller 3.
            for (auto id = held.rbegin(); id != held.rend(); ++id)
                peer.reply(*id, {{"n", *id}});
        },
        [](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            // The && operator runs the three sends at the same time and joins their results in
            // operand order. The checks below count on the sends also taking their ids in that
            // order.
            auto [a, b, c] = co_await (s->send("X") && s->send("X") && s->send("X"));
            EXPECT_EQ(a.at("n"), 1);
            EXPECT_EQ(b.at("n"), 2);
            EXPECT_EQ(c.at("n"), 3);
            // An answered command has to leave the table of waiting ones.
            EXPECT_EQ(s->pending_count(), 0u);
        });
}

TEST_F(CDPSessionTest, FiftyConcurrentSendsGoOutAsWholeMessages) {
    constexpr int kSends = 50;
    // Every frame must parse on the server's side, and carry its own payload back.
    with_session(
        [](FakeDevTools::Peer& peer, const json::object& command) {
            // The params come back as the result, so damage in either direction shows in the
            // comparison at the end.
            peer.reply(id_of(command), command.at("params").as_object());
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools& server) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            std::map<int, std::string> answers;
            int finished = 0;
            for (int i = 0; i < kSends; ++i) {
                // Each send gets its own coroutine, so that many are under way together. co_spawn
                // keeps the lambda object until its coroutine ends, which keeps the captures
                // valid.
                asio::co_spawn(
                    executor,
                    [&, i]() -> asio::awaitable<void> {
                        // The index is captured by value because the loop variable has moved on by
                        // the time a suspended coroutine continues.
                        const auto reply = co_await s->send("Echo", echo_params(i));
                        answers[i] = std::string(reply.at("text").as_string());
                        ++finished;
                    },
                    asio::detached);
            }
            // The spawned coroutines write to locals of this one, so it must not return before the
            // last has finished. Sleeping instead of spinning lets the executor run them.
            while (finished < kSends)
                co_await util::clock::sleep(0.01);
            EXPECT_EQ(server.raw_commands().size(), static_cast<std::size_t>(kSends));
            // There are fifty different keys, one for each finished coroutine, so this loop covers
            // every send.
            for (const auto& [i, text] : answers)
                EXPECT_EQ(json::value(text), echo_params(i).at("text"));
        });
}

TEST_F(CDPSessionTest, LargeReplyArrivesWhole) {
    // That is 20,971,520 bytes in one message. A size limit on incoming messages below this would
    // end the connection instead of giving a result.
    const std::string big(20 * 1024 * 1024, 'z');
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            peer.reply(id_of(command), {{"data", big}});
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            const auto reply = co_await s->send("Big");
            EXPECT_EQ(reply.at("data").as_string().size(), big.size());
            EXPECT_TRUE(s->alive());
        });
}

// The late reply is sent just before the fresh one on the same connection, so the session has to
// deal with it before "Next" can finish.
TEST_F(CDPSessionTest, ReplyAfterItsTimeLimitIsDropped) {
    // "Slow" is answered only when the next command comes, after its caller gave up.
    std::int64_t slow = 0;
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            if (command.at("method") == "Slow") {
                slow = id_of(command);
                return;
            }
            // This id belongs to a command whose caller has already left. Its result must not be
            // handed to the command waiting now.
            peer.reply(slow, {{"late", true}});
            peer.reply(id_of(command), {{"fresh", true}});
        },
        [](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            bool timed_out = false;
            try {
                // The limit is in seconds. Running out of time raises TimeoutError and not
                // CDPError, so callers can tell a slow page from a refused command.
                co_await s->send("Slow", {}, 0.2);
            } catch (const util::TimeoutError&) {
                timed_out = true;
            }
            EXPECT_TRUE(timed_out);
            // Giving up does not remove the entry. It stays until the late reply arrives and
            // clears it, which is why the count is 0 after "Next".
            EXPECT_EQ(s->pending_count(), 1u);
            const auto reply = co_await s->send("Next");
            EXPECT_TRUE(reply.contains("fresh"));
            EXPECT_EQ(s->pending_count(), 0u);
            EXPECT_TRUE(s->alive());
        });
}

// One row of the reply table. The result text is compared only if the error text is empty, so
// failing rows leave it blank.
struct ReplyCase {
    const char* name;
    std::string frame;  // %ID% is the command's id
    std::string error;  // the CDPError text, or empty for success
    std::string result;
};

class ReplyShapes : public CDPSessionTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyShapes, BecomeResultsOrErrors) {
    const ReplyCase& c = GetParam();
    std::string error;
    json::object result;
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            std::string frame = c.frame;
            // The 4 is the length of the placeholder. Every row must contain it, since replace()
            // throws when find() reports no match.
            frame.replace(frame.find("%ID%"), 4, std::to_string(id_of(command)));
            peer.send_text(frame);
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            // The error is caught inside the coroutine so that the next check still runs: an error
            // reply fails its own command and leaves the session open.
            try {
                result = co_await s->send("Any");
            } catch (const CDPError& e) {
                error = e.what();
            }
            EXPECT_TRUE(s->alive());
        });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
        EXPECT_EQ(json::serialize(result), c.result);
    }
}

// An error record gives its message alone, or the whole record as JSON when it has no message. A
// reply with neither error nor result counts as success with an empty object. Results are compared
// in the compact form of json::serialize, while the error record keeps a blank after the colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyShapes,
    ::testing::Values(
        ReplyCase{"result", R"({"id": %ID%, "result": {"a": [1]}})", "", R"({"a":[1]})"},
        ReplyCase{"no_result", R"({"id": %ID%})", "", "{}"},
        ReplyCase{"error_message", R"({"id": %ID%, "error": {"code": -32000, "message": "Không"}})",
                  "Không", ""},
        ReplyCase{"error_without_message", R"({"id": %ID%, "error": {"code": -32601}})",
                  R"({"code": -32601})", ""},
        ReplyCase{"error_wins_over_result",
                  R"({"id": %ID%, "error": {"message": "x"}, "result": {}})", "x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame has both an id and a method. The id decides: it is treated as a reply, finds no
// waiting command and is dropped, although a handler for that method exists.
TEST_F(CDPSessionTest, UnknownReplyIdsAreDroppedAndNeverReachHandlers) {
    int events = 0;
    with_session(
        [](FakeDevTools::Peer& peer, const json::object& command) {
            // Sent ahead of the real reply, so it has been read by the time send() returns and the
            // zero count means something.
            peer.send_text(R"({"id": 999, "method": "Fake.event", "result": {}})");
            peer.reply(id_of(command), {});
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            s->on("Fake.event", [&](const json::object&) { ++events; });
            co_await s->send("Any");
        });
    EXPECT_EQ(events, 0);
}

// Two events with three handlers each give six entries, event by event and in order of
// registration. A throwing handler stops neither the handlers after it nor the session.
TEST_F(CDPSessionTest, EventsReachTheirHandlersInOrder) {
    std::vector<std::string> seen;
    with_session(
        [](FakeDevTools::Peer& peer, const json::object& command) {
            peer.event("Nobody.listens", {});
            // An event without params reaches its handlers as an empty object, hence "first {}" in
            // the expected list.
            peer.send_text(R"({"method": "Page.loaded"})");
            peer.event("Page.loaded", {{"n", 2}});
            // The reply comes last, so the handlers have been called for both events once send()
            // returns.
            peer.reply(id_of(command), {});
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            s->on("Page.loaded",
                  [&](const json::object& p) { seen.push_back("first " + json::serialize(p)); });
            s->on("Page.loaded", [&](const json::object&) -> void {
                seen.push_back("throws");
                throw std::runtime_error("handler fault");
            });
            s->on("Page.loaded",
                  [&](const json::object& p) { seen.push_back("third " + json::serialize(p)); });
            co_await s->send("Any");
            EXPECT_TRUE(s->alive());
        });
    EXPECT_THAT(seen, ElementsAre("first {}", "throws", "third {}", "first {\"n\":2}", "throws",
                                  "third {\"n\":2}"));
}

// "Start" is id 1 and gets only an event. The handler then sends "Answer" as id 2, and that
// command releases both replies. If the reader waited for the handler to finish, it would never
// read the reply the handler waits for.
TEST_F(CDPSessionTest, TaskHandlersMaySendWhileTheReaderGoesOn) {
    // The event comes before the reply of "Start"; its handler's own command is answered
    // while "Start" still waits.
    std::atomic<int> answered = 0;
    std::string handler_saw;
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            if (command.at("method") == "Start") {
                peer.event("Ask", {{"q", "x"}});
                return;
            }
            peer.reply(id_of(command), {{"answer", 42}});
            peer.reply(1, {});  // now "Start" too
            ++answered;
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            // The session keeps its handlers, so capturing a shared pointer to it would form a
            // cycle and it would never be freed. The parameter is taken by value because the
            // coroutine has to own it across its suspension.
            s->on("Ask", [&, weak = std::weak_ptr(s)](json::object p) -> asio::awaitable<void> {
                const auto reply = co_await weak.lock()->send("Answer", p);
                handler_saw = json::serialize(reply);
            });
            co_await s->send("Start");
            // "Start" may return before the handler has resumed and stored its text, so this waits
            // for the text itself.
            while (handler_saw.empty())
                co_await util::clock::sleep(0.01);
        });
    EXPECT_EQ(handler_saw, R"({"answer":42})");
    // Only "Answer" reaches the counter, because the branch for "Start" returns earlier.
    EXPECT_EQ(answered, 1);
}

TEST_F(CDPSessionTest, FrameThatIsNotJsonEndsTheSession) {
    with_session([](FakeDevTools::Peer& peer, const json::object&) { peer.send_text("not json"); },
                 [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
                     using namespace asio::experimental::awaitable_operators;
                     // send_error turns each failure into text. If the sends threw, the first
                     // exception would make && cancel the other one, and its own error would never
                     // be seen.
                     const auto [first, second] =
                         co_await (send_error(s, "Any") && send_error(s, "Any"));
                     EXPECT_EQ(first, CONNECTION_LOST);
                     EXPECT_EQ(second, CONNECTION_LOST);
                     EXPECT_FALSE(s->alive());
                     EXPECT_EQ(s->pending_count(), 0u);
                     // Commands caught by the break get CONNECTION_LOST, while one sent afterwards
                     // is refused with NOT_CONNECTED, as before a first connect.
                     EXPECT_EQ(co_await send_error(s, "Any"), NOT_CONNECTED);
                 });
}

// An orderly close from the other side has the same effect as a broken frame: the waiting command
// fails at once instead of running into its time limit.
TEST_F(CDPSessionTest, ConnectionClosedByTheBrowserFailsWaitingCommands) {
    with_session([](FakeDevTools::Peer& peer, const json::object&) { peer.close(); },
                 [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
                     EXPECT_EQ(co_await send_error(s, "Any"), CONNECTION_LOST);
                     EXPECT_FALSE(s->alive());
                     EXPECT_EQ(s->pending_count(), 0u);
                     EXPECT_EQ(co_await send_error(s, "Any"), NOT_CONNECTED);
                 });
}

// A closed session refuses commands with the same text as one that was never connected.
TEST_F(CDPSessionTest, CloseEndsTheSessionOnBothSides) {
    FakeDevTools server;
    auto session = connect(server);
    run(session->close());
    EXPECT_FALSE(session->alive());
    EXPECT_EQ(error_of(session->send("Any")), NOT_CONNECTED);
    run(session->close());  // again: nothing happens
}

TEST_F(CDPSessionTest, CloseOnANewSessionDoesNothing) {
    // connect() is never called, so nothing has to listen at this address.
    auto session = std::make_shared<CDPSession>("ws://127.0.0.1:9/devtools/page/X");
    run(session->close());
    EXPECT_FALSE(session->alive());
}

TEST_F(CDPSessionTest, FailedConnectLeavesTheSessionNew) {
    // The server lives only inside the lambda. Its port was free to bind a moment ago and has no
    // listener once the lambda returns, so connecting to it is refused.
    const int closed_port = [] {
        FakeDevTools gone;
        return gone.port();
    }();
    auto session =
        std::make_shared<CDPSession>("ws://127.0.0.1:" + std::to_string(closed_port) + "/x");
    // The network error passes through unchanged and is not wrapped in a CDPError.
    EXPECT_THROW(run(session->connect()), boost::system::system_error);
    EXPECT_FALSE(session->alive());
    EXPECT_EQ(error_of(session->send("Any")), NOT_CONNECTED);
}

// At this scale sleep(100) takes 100 * 0.02 = 2 s, about five ping intervals. A silent peer is
// noticed after at most 0.4 + 1.2 = 1.6 s, well inside the limit of 1000 given to "Stall", so the
// keepalive ends that command and not its own time limit.
TEST_F(CDPSessionTest, KeepaliveKeepsAnAnsweringPeerAndDropsASilentOne) {
    util::clock::set_scale(0.02);  // a ping every 0.4 s, 1.2 s for its answer
    with_session(
        [](FakeDevTools::Peer& peer, const json::object& command) {
            if (command.at("method") == "Stall") return peer.stall();
            peer.reply(id_of(command), {});
        },
        [](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            // Several ping rounds pass while the peer reads and answers them.
            co_await util::clock::sleep(100);
            EXPECT_TRUE(s->alive());
            co_await s->send("Ping");
            // The peer stops reading: its pings go unanswered, and the session ends.
            EXPECT_EQ(co_await send_error(s, "Stall", 1000), CONNECTION_LOST);
            EXPECT_FALSE(s->alive());
        });
}

// One row of the evaluate table. The record holds a "result" member of its own, next to an
// optional "exceptionDetails".
struct EvaluateCase {
    const char* name;
    std::string result;  // the reply's result record
    std::string value;   // the value given back, as JSON, or empty
    std::string error;   // or the CDPError text
};

class EvaluateOutcomes : public CDPSessionTest,
                         public ::testing::WithParamInterface<EvaluateCase> {};

TEST_P(EvaluateOutcomes, FollowTheReply) {
    const EvaluateCase& c = GetParam();
    std::string value;
    std::string error;
    with_session(
        [&](FakeDevTools::Peer& peer, const json::object& command) {
            peer.reply(id_of(command), json::parse(c.result).as_object());
        },
        [&](std::shared_ptr<CDPSession> s, FakeDevTools&) -> asio::awaitable<void> {
            try {
                // Serialising the value lets one text column cover objects and null alike.
                value = json::serialize(co_await s->evaluate("1"));
            } catch (const CDPError& e) {
                error = e.what();
            }
        });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
        EXPECT_EQ(value, c.value);
    }
}

// A page error is reported by the first line of the exception's description, else by the text,
// else by a fixed message. An empty string counts as absent in both places. One row uses the raw
// string delimiter j because its text contains a closing bracket followed by a quote, which would
// end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateOutcomes,
    ::testing::Values(
        EvaluateCase{"value", R"({"result": {"type": "object", "value": {"a": "ả"}}})",
                     R"({"a":"ả"})", ""},
        EvaluateCase{"undefined", R"({"result": {"type": "undefined"}})", "null", ""},
        EvaluateCase{"no_result", R"({})", "null", ""},
        EvaluateCase{"description_first_line",
                     R"({"result": {}, "exceptionDetails": {"text": "Uncaught", )"
                     R"("exception": {"description": "Error: hỏng\n    at <anonymous>:1:7"}}})",
                     "", "Error: hỏng"},
        EvaluateCase{"text_when_no_description",
                     R"j({"result": {}, "exceptionDetails": {"text": "Uncaught (in promise)", )j"
                     R"("exception": {"description": ""}}})",
                     "", "Uncaught (in promise)"},
        EvaluateCase{"fixed_text_when_neither",
                     R"({"result": {}, "exceptionDetails": {"text": ""}})", "", "Lỗi JS"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit in seconds as the caller gives it, and the whole milliseconds expected in the command.
struct EvaluateLimit {
    double timeout;
    std::int64_t page_ms;
};

class EvaluateLimits : public CDPSessionTest,
                       public ::testing::WithParamInterface<EvaluateLimit> {};

TEST_P(EvaluateLimits, AskThePageInMilliseconds) {
    FakeDevTools server;
    auto session = connect(server);
    run(session->evaluate("document.title", GetParam().timeout));
    run(session->close());
    // The whole command is compared, so the order of the params counts too. awaitPromise makes the
    // page settle a promise before it replies, and returnByValue asks for the value instead of a
    // handle to it.
    EXPECT_EQ(
        server.raw_commands().at(0),
        R"({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "document.title", )"
        R"("awaitPromise": true, "returnByValue": true, "timeout": )" +
            std::to_string(GetParam().page_ms) + "}}");
}

// Fractions of a millisecond are cut off, not rounded: 1.0009 s is 1000.9 ms and goes out as 1000.
INSTANTIATE_TEST_SUITE_P(Cases, EvaluateLimits,
                         ::testing::Values(EvaluateLimit{120, 120000}, EvaluateLimit{0.5, 500},
                                           EvaluateLimit{1.0009, 1000}));

}  // namespace
}  // namespace corvane::engine::cdp
