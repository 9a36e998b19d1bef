/*
 * Runs the helper's `window.__cv` operations in a real page and checks the shape of what they
 * return, so that a change on the page side shows up before the client misreads it. The main test
 * walks an ordered table in which a step builds its expression from a shared Context, has its
 * answer checked by shape, and may store ids for later steps. The other tests cover refusals,
 * which either throw or come back as a value depending on the operation, and evaluating the helper
 * again while an operation is still running.
 */
#include "muse_fixture.hpp"

#include "engine/cdp.hpp"
#include "engine/muse/page_records.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using engine::cdp::CDPError;
using ::testing::StartsWith;

// A JSON string is also a JavaScript literal, so quotes and line breaks in `text` cannot end the
// expression early: a"b becomes "a\"b".
std::string q(const std::string& text) {
    return json::serialize(json::value(text));
}

using Keys = std::set<std::string>;

// Top-level keys only, in a set, so their order does not matter. as_object() throws for a value
// that is not an object.
Keys keys_of(const json::value& value) {
    Keys keys;
    for (const auto& [key, ignored] : value.as_object())
        keys.emplace(key);
    return keys;
}

// What the page knows about by the time each operation runs.
struct Context {
    std::string finished;  // a conversation with an image
    // This and `finished` are filled before the table runs; the remaining fields are filled by the
    // steps themselves.
    std::string waiting;   // a conversation whose run waits for an approval
    std::string sent;      // the conversation a send made
    std::string path;      // the image's path
    // Kept as JSON text, like `rev`, and pasted into the call without q().
    std::string approval;
    std::string rev;
    // The page's number for an opened file, in decimal digits.
    std::string handle;
    std::string turn;  // the user's turn of `finished`
};

// A record must have exactly the listed keys. A list must not be empty, and its entries are
// checked like records. For text and true_value the keys are not looked at.
enum class Shape { record, list_of_records, text, true_value };

struct Operation {
    const char* name;
    // Invoked just before the step runs, so it sees what earlier steps stored in the Context.
    std::function<std::string(const Context&)> call;
    Shape shape;
    // Compared as a whole set, so an extra key fails as a missing one does.
    Keys keys;  // of the record, or of each record of the list
    // Reads the answer as the client does and notes what later operations need.
    std::function<void(const json::value&, Context&)> take = {};
};

// Shared by both quota steps: the record has the same keys whether or not the page must first be
// moved.
const Keys kQuotaKeys = {"needNav",  "pct",   "resetsAt",   "status",       "tier",
                         "subtitle", "label", "topupTotal", "topupBalance", "topupLabel"};

// The order matters. quota() needs a move until goto() has reached /subscriptions. resetChat()
// leaves the finished conversation, so the send opens a new one and sessions() lists three.
// result() gives the path for rawOpen(), whose handle serves rawSlice() and rawClose().
// approvals() comes before decide(), and the deletions come last because they remove what earlier
// steps read.
std::vector<Operation> operations() {
    using engine::muse::approvals_of;
    using engine::muse::auth_probe_of;
    using engine::muse::chat_entries_of;
    using engine::muse::chat_result_of;
    using engine::muse::history_of;
    using engine::muse::page_state_of;
    using engine::muse::raw_handle_of;
    using engine::muse::send_result_of;
    return {
        {"state",
         [](const Context&) { return "window.__cv.state()"; },
         Shape::record,
         {"connected", "hasChat", "loginPage"},
         [](const json::value& v, Context&) { EXPECT_TRUE(page_state_of(v).ready()); }},
        {"auth",
         [](const Context&) { return "window.__cv.auth()"; },
         Shape::record,
         {"http", "vm"},
         [](const json::value& v, Context&) { EXPECT_EQ(auth_probe_of(v).http, 200); }},
        {"quota", [](const Context&) { return "window.__cv.quota()"; }, Shape::record, kQuotaKeys,
         [](const json::value& v, Context&) { EXPECT_EQ(v.at("needNav"), true); }},
        {"path", [](const Context&) { return "window.__cv.path()"; }, Shape::text, {}},
        {"goto",
         [](const Context&) { return "window.__cv.goto('/subscriptions')"; },
         Shape::true_value,
         {}},
        {"quota", [](const Context&) { return "window.__cv.quota()"; }, Shape::record, kQuotaKeys,
         [](const json::value& v, Context&) { EXPECT_EQ(v.at("needNav"), false); }},
        {"goto",
         [](const Context& c) { return "window.__cv.goto(" + q("/thread/" + c.finished) + ")"; },
         Shape::true_value,
         {}},
        {"resetChat",
         [](const Context&) { return "window.__cv.resetChat()"; },
         Shape::true_value,
         {}},
        {"send",
         [](const Context&) { return "window.__cv.send(\"chào Muse\", [], null)"; },
         Shape::record,
         {"ok", "sessionId", "reason", "error"},
         [](const json::value& v, Context& c) {
             const auto sent = send_result_of(v);
             EXPECT_TRUE(sent.ok);
             // Kept for the last step, which deletes this conversation and leaves the two prepared
             // ones alone.
             c.sent = sent.sessionId;
         }},
        {"sessions",
         [](const Context&) { return "window.__cv.sessions()"; },
         Shape::list_of_records,
         {"id", "status"},
         [](const json::value& v, Context&) { EXPECT_EQ(chat_entries_of(v).size(), 3u); }},
        {"sessionsFull",
         [](const Context&) { return "window.__cv.sessionsFull()"; },
         Shape::list_of_records,
         {"id", "title", "status", "pinned", "seen", "createdAt", "updatedAt", "preview"}},
        {"result",
         [](const Context& c) { return "window.__cv.result(" + q(c.finished) + ")"; },
         Shape::record,
         {"media", "texts"},
         [](const json::value& v, Context& c) {
             const auto result = chat_result_of(v);
             // ASSERT returns from this lambda only: on failure `path` stays empty and the table
             // goes on to its next step.
             ASSERT_EQ(result.media.size(), 1u);
             // The outer check sees just "media" and "texts", so the keys of the nested entry are
             // compared here.
             EXPECT_EQ(keys_of(v.at("media").at(0)), (Keys{"path", "bytes", "kind", "mime"}));
             c.path = result.media[0].path;
         }},
        {"history",
         [](const Context& c) { return "window.__cv.history(" + q(c.finished) + ", 50)"; },
         Shape::record,
         {"events"},
         [](const json::value& v, Context& c) {
             const auto history = history_of(v);
             // Guards the indexing below; a conversation begins with the user's message, whose id
             // deleteTurn() needs.
             ASSERT_FALSE(history.events.empty());
             EXPECT_EQ(history.events[0].type, "user");
             c.turn = std::string(v.at("events").at(0).at("id").as_string());
         }},
        {"approvals",
         [](const Context&) { return "window.__cv.approvals()"; },
         Shape::list_of_records,
         {"id", "at", "options", "rev", "label"},
         [](const json::value& v, Context& c) {
             const auto requests = approvals_of(v);
             ASSERT_EQ(requests.size(), 1u);
             // Serialised so that the value returns to the page with its type: a string keeps its
             // quotes, while the queued rev 2 is written as 2.
             c.approval = json::serialize(requests[0].id);
             c.rev = json::serialize(requests[0].rev);
         }},
        {"decide",
         [](const Context& c) {
             return "window.__cv.decide(" + c.approval + ", 'deny', " + c.rev + ")";
         },
         Shape::true_value,
         {}},
        {"rawOpen",
         [](const Context& c) { return "window.__cv.rawOpen(" + q(c.path) + ")"; },
         Shape::record,
         {"id", "size"},
         [](const json::value& v, Context& c) { c.handle = std::to_string(raw_handle_of(v).id); }},
        {"rawSlice",
         [](const Context& c) { return "window.__cv.rawSlice(" + c.handle + ", 0, 2097152)"; },
         Shape::text,
         {},
         [](const json::value& v, Context&) {
             // The slice arrives as base64, and this is how a PNG file's signature begins in that
             // encoding.
             EXPECT_THAT(std::string(v.as_string()), StartsWith("iVBORw0KGgo"));
         }},
        {"rawClose",
         [](const Context& c) { return "window.__cv.rawClose(" + c.handle + ")"; },
         Shape::true_value,
         {}},
        {"cancel",
         [](const Context& c) { return "window.__cv.cancel(" + q(c.waiting) + ")"; },
         Shape::record,
         {"ok"}},
        {"renameSession",
         [](const Context& c) {
             return "window.__cv.renameSession(" + q(c.finished) + ", \"Mèo\")";
         },
         Shape::true_value,
         {}},
        {"pinSession",
         [](const Context& c) { return "window.__cv.pinSession(" + q(c.finished) + ", true)"; },
         Shape::true_value,
         {}},
        {"markSeen",
         [](const Context& c) { return "window.__cv.markSeen(" + q(c.finished) + ")"; },
         Shape::true_value,
         {}},
        {"deleteTurn",
         [](const Context& c) { return "window.__cv.deleteTurn(" + q(c.turn) + ")"; },
         Shape::record,
         {"ok", "deleted"},
         [](const json::value& v, Context&) { EXPECT_EQ(v.at("ok"), true); }},
        {"deleteSession",
         [](const Context& c) { return "window.__cv.deleteSession(" + q(c.sent) + ")"; },
         Shape::true_value,
         {}},
    };
}

class PageHelper : public MuseBrowserTest {
protected:
    void SetUp() override {
        MuseBrowserTest::SetUp();
        start_browser();
        // Short runs keep the waits for a finished conversation brief.
        configure({{"run_seconds", 0.2}});
        run(client_->ensure_ready());
    }

    // Sends into a new conversation and gives its id.
    std::string send(const std::string& text) {
        // The null stands where a conversation would be named, so the message starts a new one.
        const auto sent = js("window.__cv.send(" + q(text) + ", [], null)");
        // A refused send has a null sessionId, on which as_string() throws, so the test stops here
        // and not at a later step.
        return std::string(sent.at("sessionId").as_string());
    }

    bool running(const std::string& id) {
        const json::value list = js("window.__cv.sessions()");
        for (const auto& entry : list.as_array()) {
            if (entry.at("id").as_string() == id)
                return entry.at("status") == json::value("running");
        }
        // A conversation that is not listed counts as not running, which also ends a wait for
        // `!running(id)`.
        return false;
    }
};

TEST_F(PageHelper, EveryOperationAnswersWithItsDocumentedKeys) {
    Context context;
    context.finished = send("[Tạo ảnh · tỷ lệ 1:1]\nmột con mèo");
    // The image must exist before the table starts, since result() expects one media entry.
    ASSERT_TRUE(eventually([&] { return !running(context.finished); }));
    // Queued after the first run has ended and before the next send, so it answers the second
    // message. never_finish keeps that run open, leaving an approval to decide and a run to
    // cancel.
    control("outcomes",
            json::object{{"account", kAccount},
                         {"outcomes", json::array{json::object{
                                          {"never_finish", true},
                                          {"approvals", json::array{json::object{{"rev", 2}}}}}}}});
    context.waiting = send("[Tạo ảnh · tỷ lệ 1:1]\ncần phép");

    // A set, because quota and goto each appear twice in the table.
    std::set<std::string> covered;
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The expression is built and run in one go; building the calls up front would leave the
        // ids empty.
        const json::value answer = js(op.call(context));
        covered.insert(op.name);
        switch (op.shape) {
            case Shape::record:
                ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
                // EXPECT lets the remaining operations run after a key mismatch, whereas a wrong
                // type ends the test through ASSERT.
                EXPECT_EQ(keys_of(answer), op.keys);
                break;
            case Shape::list_of_records:
                // An empty list would pass the loop below without a single check, so it counts as
                // a failure.
                ASSERT_TRUE(answer.is_array() && !answer.as_array().empty())
                    << json::serialize(answer);
                for (const auto& entry : answer.as_array())
                    EXPECT_EQ(keys_of(entry), op.keys);
                break;
            case Shape::text:
                EXPECT_TRUE(answer.is_string()) << json::serialize(answer);
                break;
            case Shape::true_value:
                EXPECT_EQ(answer, json::value(true));
                break;
        }
        // Runs after the shape check and before the next call is built, which is when the Context
        // must be up to date.
        if (op.take) op.take(answer, context);
    }
    // The table has 24 steps; with quota and goto counted once, 22 names remain. Adding an
    // operation means raising this number.
    EXPECT_EQ(covered.size(), 22u);

    // The answers alone show what the page said; the log shows that the requests reached the
    // simulator, once each.
    const auto decided = logged("decide");
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].at("decision"), "deny");
    EXPECT_EQ(logged("close").size(), 1u);
    EXPECT_EQ(logged("cancel").size(), 1u);
}

TEST_F(PageHelper, RefusalsOfTheServiceThrow) {
    // A real conversation is needed for the blank-title case: with an unknown id the answer would
    // be 404 instead of 400.
    const std::string id = send("xin chào");
    // Pairs of a call and its full error text, which holds the operation's name, the HTTP status
    // and the service's own message.
    const std::string cases[][2] = {
        {"window.__cv.rawClose(99999)", "Muse: từ chối rawClose (HTTP 404): Tệp chưa được mở"},
        {"window.__cv.rawOpen(\"/workspace/không-có.png\")",
         "Muse: từ chối rawOpen (HTTP 404): Không có tệp này"},
        {"window.__cv.renameSession(\"không-có\", \"x\")",
         "Muse: từ chối renameSession (HTTP 404): Không có hội thoại này"},
        {"window.__cv.renameSession(" + q(id) + ", \"  \")",
         "Muse: từ chối renameSession (HTTP 400): Tên hội thoại trống"},
        {"window.__cv.decide(\"ap_0\", 'deny', null)",
         "Muse: từ chối decide (HTTP 404): Không có yêu cầu phê duyệt này"},
        {"window.__cv.result(\"không-có\")",
         "Muse: từ chối result (HTTP 404): Không có hội thoại này"},
    };
    for (const auto& [expression, text] : cases)
        EXPECT_EQ(failure_of(expression), text) << expression;

    // Comes after the table, whose cases expect 404 or 400 and not the 401 of an expired login.
    configure({{"login", "expired"}});
    EXPECT_EQ(failure_of("window.__cv.sessions()"),
              "Muse: từ chối sessions (HTTP 401): Phiên đăng nhập đã hết");
    // auth() reports the status as data where other operations throw, so an expired login can be
    // told from a failed call.
    EXPECT_EQ(js("window.__cv.auth()").at("http"), 401);
}

TEST_F(PageHelper, GotoIsFalseWhenThePageRefusesToMove) {
    configure({{"subscriptions_blocked", true}});
    // A refused move is an answer, not an exception, and the page stays where it was.
    EXPECT_EQ(js("window.__cv.goto('/subscriptions')"), json::value(false));
    EXPECT_EQ(js("window.__cv.path()"), json::value("/thread/new"));
    // needNav turns false once /subscriptions is shown, so after the refused move it is still
    // true.
    EXPECT_EQ(js("window.__cv.quota()").at("needNav"), true);
}

TEST_F(PageHelper, RefusedSendsComeBackAsTheirRecord) {
    // The faults are used up in order, one per send, so the three sends below meet transport,
    // send_failed and rejected in turn.
    configure({{"send_faults", json::array{"transport", "send_failed", "rejected"}}});
    const auto transport = js("window.__cv.send(\"x\", [], null)");
    EXPECT_EQ(transport.at("ok"), false);
    // The same reason as the next send gives; what tells a transport failure apart is `error`,
    // which is null there.
    EXPECT_EQ(transport.at("reason"), "send_failed");
    EXPECT_EQ(transport.at("error").at("kind"), "transport");
    EXPECT_EQ(js("window.__cv.send(\"x\", [], null)"),
              json::parse(R"({"ok":false,"sessionId":null,"reason":"send_failed","error":null})"));
    const auto rejected = js("window.__cv.send(\"x\", [], null)");
    EXPECT_EQ(rejected.at("reason"), "rejected");
    EXPECT_EQ(rejected.at("error").at("kind"), "policy");
    // The dropped send did not reach Muse, and neither did its refusals.
    EXPECT_TRUE(js("window.__cv.sessions()").as_array().empty());
}

TEST_F(PageHelper, IsEvaluatedAgainWhileAnEarlierOperationRuns) {
    const std::string id = send("[Tạo ảnh · tỷ lệ 1:1]\nx");
    // The file can be opened only once the run has produced it.
    ASSERT_TRUE(eventually([&] { return !running(id); }));
    const auto result = js("window.__cv.result(" + q(id) + ")");
    const auto handle = js("window.__cv.rawOpen(" +
                           q(std::string(result.at("media").at(0).at("path").as_string())) + ")");
    // Set after the file is open, so that the slice is still pending while the calls below are
    // made.
    configure({{"slice_delay", 1.0}});

    json::value slice;
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // `handle` was issued under an earlier evaluation of the helper, so the slice also shows
        // that open files survive a new one.
        auto slow = util::spawn_task(
            executor, page_call(*client_,
                                "window.__cv.rawSlice(" +
                                    std::to_string(handle.at("id").as_int64()) + ", 0, 8)",
                                slice));
        // A page call evaluates the helper again, so this happens three times beside the pending
        // slice. If that discarded running operations, the join would show an error.
        for (int call = 0; call < 3; ++call)
            EXPECT_EQ(co_await client_->_js("window.__cv.path()"), json::value("/thread/new"));
        co_await slow.join();
        EXPECT_EQ(slow.error(), nullptr);
    }());
    // Eight bytes were asked for: base64 turns them into eleven characters and one "=".
    EXPECT_EQ(slice, json::value("iVBORw0KGgo="));
}

}  // namespace
}  // namespace corvane::test
