// Continuing a task's conversation with a new prompt, and opening it in the browser of the
// account that holds it.
#include "db/store.hpp"
#include "task_api_fixture.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace json = boost::json;
using test::kConversation;
using test::kEarlier;

// Exercises continuing a task in its existing conversation and opening that conversation in an
// account's browser. Tests seed task rows directly with different mixes of session_id,
// cont_session, last_session and account columns, since those decide which conversation and which
// account a request gets. They then call go_on or open_chat and check the reply against the stored
// rows, the log, the dispatching flag and what the muse fixture recorded. The shared account is
// disabled so that queued tasks stay as written; a test that needs a task to run adds further
// accounts.
class ContinueRoutes : public test::TaskApiTest {
protected:
    void SetUp() override {
        TaskApiTest::SetUp();
        project = add_project("P", 2.0);
        // Disabled: nothing is handed to it unless a test says so.
        acc = add_account("A", {{"enabled", 0}});
    }

    test::HttpReply go_on(const std::string& id, json::object body) const {
        // The status is left unchecked so that the same helper serves both accepted and refused
        // requests.
        return post("/api/tasks/" + id + "/continue", body);
    }
    test::HttpReply open_chat(const std::string& id) const {
        return client().post("/api/tasks/" + id + "/open-chat", "");
    }

    std::string project;
    std::string acc;
};

TEST_F(ContinueRoutes, BodiesThatDoNotFit) {
    const auto parent =
        add_task(project, "p", {{"session_id", kConversation}, {"account_id", acc}});
    // One fault per body: prompt missing, prompt not a string, refs not a list, kind not a string,
    // run null. The parent could otherwise be continued, so the body alone causes the 422. Leaving
    // run out is fine, as other tests do, but null is not.
    for (const std::string body : {"{}", R"({"prompt":1})", R"({"prompt":"a","refs":"x"})",
                                   R"({"prompt":"a","kind":3})", R"({"prompt":"a","run":null})"}) {
        const auto reply = client().post("/api/tasks/" + parent + "/continue", body);
        EXPECT_EQ(reply.status, 422) << body;
    }
    // The one row is the parent itself.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 1);
}

TEST_F(ContinueRoutes, RefusalsWriteNothing) {
    // This account exists only until the DELETE below, which leaves the orphan task pointing at an
    // id with no row.
    const auto gone = add_account("Đã xoá");
    const auto never = add_task(project, "chưa gửi", {{"account_id", acc}});
    // It has a session and an account like the task that can be continued, so its origin alone
    // earns the refusal.
    const auto merge = add_task(project, "ghép",
                                {{"origin", "merge"},
                                 {"status", "done"},
                                 {"session_id", kConversation},
                                 {"account_id", acc}});
    const auto unowned = add_task(project, "không chủ", {{"session_id", kConversation}});
    // A last_session alone is not enough to continue a task, although open-chat accepts one.
    const auto retrying =
        add_task(project, "chờ thử lại", {{"last_session", kConversation}, {"account_id", acc}});
    const auto orphan =
        add_task(project, "mồ côi", {{"session_id", kConversation}, {"account_id", gone}});
    const auto good =
        add_task(project, "tốt", {{"session_id", kConversation}, {"account_id", acc}});
    db::x("DELETE FROM accounts WHERE id=?", {gone});
    const std::string none = "Tác vụ này chưa có hội thoại trên Muse để tiếp tục";
    struct Case {
        std::string id;
        json::object body;
        int status;
        std::string detail;
    };
    // The orphan is sent a blank prompt on purpose: its reply names the deleted account, which
    // shows that the account is checked before the prompt. The blank prompt is reported only for
    // the good task, where nothing else is wrong.
    const std::vector<Case> cases{
        {"nothere", {{"prompt", "a"}}, 404, "Không có tác vụ"},
        {never, {{"prompt", "a"}}, 400, none},
        {merge, {{"prompt", "a"}}, 400, none},
        {unowned, {{"prompt", "a"}}, 400, none},
        {retrying, {{"prompt", "a"}}, 400, none},
        {orphan, {{"prompt", "  "}}, 400, "Tài khoản tạo hội thoại này đã bị xoá"},
        {good, {{"prompt", " \n "}}, 400, "Chưa có prompt nào"},
    };
    const auto lines = log_lines();
    for (const auto& c : cases) {
        const auto reply = go_on(c.id, c.body);
        EXPECT_EQ(reply.status, c.status) << c.detail;
        // Comparing the whole object also rules out extra keys beside detail.
        EXPECT_EQ(reply.json(), (json::object{{"detail", c.detail}})) << c.id;
    }
    // The file is 11 * 1048576 bytes, reported as 11.0 in units of 1048576. Here detail is an
    // object with an items list instead of a plain string, and the prompt is quoted in it without
    // its outer spaces.
    const auto too_big =
        go_on(good, {{"prompt", " nặng "}, {"refs", {file("a.png", 11 * 1048576)}}});
    EXPECT_EQ(too_big.status, 400);
    EXPECT_EQ(too_big.json().at("detail").at("items"),
              json::parse(R"([{"label":"#1","prompt":"nặng","count":1,"mb":11.0}])"));
    // Six is the number of tasks seeded above, so none of the refused requests added a row.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 6);
    EXPECT_EQ(log_lines(), lines);
    EXPECT_FALSE(dispatching());
}

TEST_F(ContinueRoutes, ANewTaskInTheParentsConversation) {
    // Holds the highest seq, so the new task must get 7 + 1 = 8 and not the parent's 4 + 1 = 5.
    add_task(project, "khác", {{"seq", 7}});
    // Both conversation columns are filled with different ids. The child must take cont_session,
    // which wins over session_id.
    const auto parent = add_task(project, "cha",
                                 {{"seq", 4},
                                  {"kind", "video"},
                                  {"ratio", "16:9"},
                                  {"status", "done"},
                                  {"session_id", kEarlier},
                                  {"cont_session", kConversation},
                                  {"account_id", acc}});
    const auto image = file("a.png");
    const auto clip = file("b.MP4");
    // Of the four refs two survive. The missing /nowhere.png is dropped without an error, and so
    // is /dev/null although it exists. The upper-case extension of b.MP4 still gives it the video
    // role.
    const auto reply = go_on(parent, {{"prompt", " tiếp nữa "},
                                      {"kind", "image"},
                                      {"refs", {image, "/nowhere.png", clip, "/dev/null"}}});
    ASSERT_EQ(reply.status, 200);
    const auto body = reply.json().as_object();
    // Comparing the text pins the key order and the seq as a plain number; the id is new each
    // time, so it is spliced in from the reply.
    EXPECT_EQ(util::json_text(body, util::kJsonCompact),
              R"({"ok":true,"id":")" + std::string(body.at("id").as_string()) + R"(","seq":8})");
    const auto row = task(std::string(body.at("id").as_string()));
    EXPECT_EQ(row.text("prompt"), "tiếp nữa");
    EXPECT_EQ(row.text("kind"), "image");
    // The request sent no ratio, so this one comes from the parent.
    EXPECT_EQ(row.text("ratio"), "16:9");
    EXPECT_EQ(row.text("cont_session"), kConversation);
    EXPECT_EQ(row.text("account_id"), acc);
    EXPECT_EQ(row.integer("parent_seq"), 4);
    // The column is compared as text, so the space after each colon and comma is part of the
    // expected format.
    EXPECT_EQ(row.text("refs"), R"([{"path": ")" + image + R"(", "role": "ref", "label": ""}, )" +
                                    R"({"path": ")" + clip +
                                    R"(", "role": "video", "label": ""}])");
    EXPECT_EQ(row.text("status"), "queued");
    EXPECT_EQ(row.text("message"), "Chờ chạy");
    // The inherited conversation is held in cont_session only; the row has no session of its own
    // yet.
    EXPECT_TRUE(row.at("session_id").is_null());
    EXPECT_EQ(row.text("origin"), "muse");
    EXPECT_EQ(row.real("created_at"), row.real("updated_at"));
    EXPECT_EQ(log_lines().back(), "Đã thêm tác vụ #8 tiếp tục hội thoại của #4");
    EXPECT_TRUE(dispatching());

    // Cleared by hand, as the first request set it. Otherwise the later check couldn't show that
    // run=false leaves it alone.
    set_dispatching(false);
    // An unknown kind is not refused: the row ends up as video, which is also the parent's kind.
    // With run=false the task is stored as idle with no message instead of queued.
    const auto idle = go_on(parent, {{"prompt", "nữa"}, {"kind", "gif"}, {"run", false}});
    const auto second = task(std::string(idle.json().at("id").as_string()));
    EXPECT_EQ(second.integer("seq"), 9);
    EXPECT_EQ(second.text("kind"), "video");
    EXPECT_EQ(second.text("status"), "idle");
    EXPECT_EQ(second.text("message"), "");
    EXPECT_EQ(second.integer("parent_seq"), 4);
    EXPECT_FALSE(dispatching());
    // Two continuations later the parent still has its seeded time, so its row wasn't updated.
    EXPECT_EQ(task(parent).real("updated_at"), 1000.0);
}

TEST_F(ContinueRoutes, TheContinuationRunsOnTheAccountThatHoldsTheConversation) {
    // A second account, added before the holder. It must get no calls at all, which shows that the
    // choice follows the conversation and not the order of the accounts.
    const auto first = add_account("B");
    const auto holder = add_account("C");
    muse.add_conversation(holder, kConversation, {test::png_file()});
    const auto parent =
        add_task(project, "cha",
                 {{"status", "done"}, {"session_id", kConversation}, {"account_id", holder}});
    const auto reply = go_on(parent, {{"prompt", "thêm một ảnh"}});
    const std::string id(reply.json().at("id").as_string());
    // The task runs in the background after the reply, so its row is polled until it is done.
    ASSERT_TRUE(wait_until([&] { return task(id).text("status") == "done"; }));
    const auto sent = muse.submits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].account, holder);
    EXPECT_EQ(sent[0].session, kConversation);
    EXPECT_EQ(sent[0].prompt, "thêm một ảnh");
    EXPECT_TRUE(muse.calls(first).empty());
    EXPECT_EQ(db::task_row(task(id)).outputs.as_array().size(), 1u);
}

TEST_F(ContinueRoutes, OpenChatRefusals) {
    // Has no part in any case; it is here to show that no refusal falls back to another account's
    // browser.
    const auto other = add_account("B");
    const auto never = add_task(project, "chưa gửi", {{"account_id", acc}});
    const auto merge = add_task(
        project, "ghép", {{"origin", "merge"}, {"session_id", kConversation}, {"account_id", acc}});
    const auto unowned = add_task(project, "không chủ", {{"last_session", kConversation}});
    // The session id becomes part of a page address, so a value that isn't a conversation id must
    // be turned down before a browser is asked to open it.
    const auto forged =
        add_task(project, "giả", {{"session_id", "../../evil"}, {"account_id", acc}});
    // No account has this id, and the reply is worded as for a deleted one.
    const auto gone =
        add_task(project, "mất", {{"session_id", kConversation}, {"account_id", "acc99"}});
    const std::string unsent = "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại";
    // The unowned task does have a last_session, so it gets past the "not sent yet" answer and
    // fails on the missing account instead.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {"nothere", 404, "Không có tác vụ"},
        {never, 400, unsent},
        {merge, 400, unsent},
        {unowned, 400, "Không rõ tài khoản đã tạo hội thoại này"},
        {forged, 400, "Không mở được hội thoại: Mã hội thoại không hợp lệ"},
        {gone, 400, "Không mở được hội thoại: Tài khoản tạo hội thoại này đã bị xoá"},
    };
    for (const auto& [id, status, detail] : cases) {
        const auto reply = open_chat(id);
        EXPECT_EQ(reply.status, status) << detail;
        EXPECT_EQ(reply.json(), (json::object{{"detail", detail}}));
    }
    EXPECT_TRUE(muse.opened_views(acc).empty());
    EXPECT_TRUE(muse.opened_views(other).empty());
}

TEST_F(ContinueRoutes, OpenChatShowsTheConversationInItsAccountsBrowser) {
    const auto last = add_account("B");
    const std::string page = std::string("https://muse.example.com/thread/") + kConversation;
    const std::string earlier = std::string("https://muse.example.com/thread/") + kEarlier;
    // cont_session wins over session_id, so this opens kConversation on acc.
    const auto both =
        add_task(project, "cả hai",
                 {{"cont_session", kConversation}, {"session_id", kEarlier}, {"account_id", acc}});
    // last_session goes with last_account when there is one, so this opens kEarlier on account B
    // although account_id names acc.
    const auto retried =
        add_task(project, "thử lại",
                 {{"last_session", kEarlier}, {"last_account", last}, {"account_id", acc}});
    // Without a last_account the task falls back to account_id, so this opens kConversation on
    // acc.
    const auto rerun =
        add_task(project, "chạy lại", {{"last_session", kConversation}, {"account_id", acc}});
    for (const auto& id : {both, retried, rerun})
        EXPECT_EQ(open_chat(id).body, R"({"ok":true})");
    // The first and third tasks land here and the second on the other account, which accounts for
    // all three requests.
    EXPECT_EQ(muse.opened_views(acc), (std::vector<std::string>{page, page}));
    EXPECT_EQ(muse.opened_views(last), std::vector<std::string>{earlier});
}

}  // namespace
}  // namespace corvane::api
