/*
 * Feeds literal JSON answers to the readers that turn what the page returns into C++ records, and
 * fixes where each one is lenient and where it is strict. State, probe and send records fall back
 * to defaults when a field is absent or of the wrong type. Lists, results, handles and histories
 * throw GenerationError when a part they need is absent or mistyped. The first three tests cover
 * accepted answers and the last runs a table of refused ones; the tests share no state.
 */
#include "engine/muse/page_records.hpp"
#include "engine/muse/errors.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace corvane::engine::muse {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PageRecords, PageStateAndProbeTakeWhatIsThere) {
    const auto full =
        page_state_of(json::parse(R"({"connected":true,"hasChat":true,"loginPage":false})"));
    EXPECT_TRUE(full.ready());
    // The string "yes" is not converted to a boolean, so loginPage stays false, and the absent
    // connected also reads as false. hasChat alone does not make the page ready.
    const auto partial = page_state_of(json::parse(R"({"hasChat":true,"loginPage":"yes"})"));
    EXPECT_FALSE(partial.connected);
    EXPECT_FALSE(partial.loginPage);
    EXPECT_FALSE(partial.ready());
    // An answer that is null instead of an object reads as defaults and does not throw.
    EXPECT_FALSE(page_state_of(json::value(nullptr)).hasChat);

    const auto probe = auth_probe_of(json::parse(R"({"http":401,"vm":"asleep"})"));
    EXPECT_EQ(probe.http, 401);
    EXPECT_EQ(probe.vm, "asleep");
    // A vm that is a number is kept as its text, while the next line shows that http is not parsed
    // out of a string.
    EXPECT_EQ(auth_probe_of(json::parse(R"({"http":200.0,"vm":3})")).vm, "3");
    EXPECT_EQ(auth_probe_of(json::parse(R"({"http":"200"})")).http, std::nullopt);
    // An explicit null counts as absent; it does not become the text "null".
    EXPECT_EQ(auth_probe_of(json::parse(R"({"vm":null})")).vm, std::nullopt);
}

TEST(PageRecords, SendResultKeepsThePagesRecord) {
    const auto refused = send_result_of(json::parse(
        R"({"ok":false,"sessionId":null,"reason":"send_failed","error":{"kind":"transport"}})"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.reason, "send_failed");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->at("kind"), "transport");
    EXPECT_TRUE(refused.record.is_object());

    // Even without an object to read, the result is a plain failure, and record still holds the
    // null that came.
    const auto nothing = send_result_of(json::value(nullptr));
    EXPECT_FALSE(nothing.ok);
    EXPECT_TRUE(nothing.record.is_null());

    const auto sent = send_result_of(json::parse(R"({"ok":true,"sessionId":"abc"})"));
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.sessionId, "abc");
    EXPECT_FALSE(sent.error);
}

TEST(PageRecords, ListsAndResultsAreRead) {
    const auto entries =
        chat_entries_of(json::parse(R"([{"id":"a","status":"running"},{"id":"b"}])"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].status, "running");
    // An entry may lack its status but not its id; the refusal table below has the opposite case.
    EXPECT_EQ(entries[1].status, std::nullopt);

    const auto result = chat_result_of(json::parse(
        R"({"media":[{"path":"/a.png","bytes":12,"kind":"image","mime":"image/png"},{"path":"/b.mp4","kind":"video"}],"texts":["x","y"]})"));
    ASSERT_EQ(result.media.size(), 2u);
    EXPECT_EQ(result.media[0], (MediaItem{"/a.png", 12, "image", "image/png"}));
    EXPECT_THAT(result.texts, ElementsAre("x", "y"));

    const auto requests = approvals_of(json::parse(
        R"([{"id":"p1","at":1700000000000,"options":["approve","deny"],"rev":2,"label":"Cho phép?"},{"id":7}])"));
    ASSERT_EQ(requests.size(), 2u);
    // This value does not fit in 32 bits, so the field has to be wider than that.
    EXPECT_EQ(requests[0].at, 1700000000000);
    EXPECT_THAT(requests[0].options, ElementsAre("approve", "deny"));
    EXPECT_EQ(requests[0].rev, 2);
    // A request with only an id is accepted, even a numeric one: the time falls back to 0 and rev
    // to null.
    EXPECT_EQ(requests[1].at, 0);
    EXPECT_TRUE(requests[1].rev.is_null());
    EXPECT_TRUE(approvals_of(json::value(nullptr)).empty());

    const auto handle = raw_handle_of(json::parse(R"({"id":3,"size":2097153})"));
    EXPECT_EQ(handle.id, 3);
    EXPECT_EQ(handle.size, 2097153);

    const auto history = history_of(json::parse(
        R"({"events":[{"type":"user","text":"hỏi"},{"type":"image","path":"/a.png"}],"status":"idle"})"));
    ASSERT_EQ(history.events.size(), 2u);
    // An event without text gives an empty string, so callers need no check for absence.
    EXPECT_EQ(history.events[1].text, "");
    EXPECT_EQ(history.record.at("status"), "idle");
}

TEST(PageRecords, RecordsWithoutWhatTheProgramReliesOnAreRefused) {
    using Reader = std::function<void(const json::value&)>;
    struct Case {
        const char* answer;
        Reader read;
    };
    // The wrappers drop the results, so readers with different return types fit the one Reader
    // type.
    const Reader entries = [](const json::value& v) { chat_entries_of(v); };
    const Reader result = [](const json::value& v) { chat_result_of(v); };
    const Reader approvals = [](const json::value& v) { approvals_of(v); };
    const Reader handle = [](const json::value& v) { raw_handle_of(v); };
    const Reader history = [](const json::value& v) { history_of(v); };
    // Each row breaks its answer in one place. An absent time is accepted above, for example, but
    // a time given as words is refused here.
    const Case cases[] = {
        {R"({"id":"a"})", entries},
        {R"([{"status":"running"}])", entries},
        {R"({"media":[{"kind":"image"}],"texts":[]})", result},
        {R"({"media":[],"texts":[1]})", result},
        {R"({"texts":[]})", result},
        {R"([{"id":"p","at":"gần đây"}])", approvals},
        {R"(["p"])", approvals},
        {R"({"id":3,"size":"10"})", handle},
        {R"({"id":"3","size":10})", handle},
        {R"({"events":[{"text":"x"}]})", history},
        {R"([])", history},
    };
    for (const Case& c : cases) {
        try {
            c.read(json::parse(c.answer));
            // This failure does not stop the loop, so the remaining rows still run and the message
            // names the answer that got through.
            ADD_FAILURE() << "accepted " << c.answer;
        } catch (const GenerationError& error) {
            EXPECT_THAT(error.what(), HasSubstr("không đúng dạng")) << c.answer;
        }
    }
}

}  // namespace
}  // namespace corvane::engine::muse
