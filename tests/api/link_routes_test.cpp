// Pasted links of Muse conversations: each is matched to the account that holds it, and
// continued there.
#include "db/store.hpp"
#include "task_api_fixture.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace json = boost::json;

// Conversations: s1 and s5 on "Ánh", s3 on "Bình", s4 on a disabled account; nobody has u.
const std::string s1 = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// The ids differ in their first eight characters, which is all that the missing list and the log
// lines show: s4 is reported as 44444444.
const std::string s3 = "33333333-3333-4333-8333-333333333333";
const std::string s4 = "44444444-4444-4444-8444-444444444444";
const std::string s5 = "55555555-5555-4555-8555-555555555555";
// Well formed but held by no account, so it counts as missing and not as bad.
const std::string u = "99999999-9999-4999-8999-999999999999";

const std::string kInvalid = "Link hội thoại không hợp lệ (cần dạng muse.example.com/thread/…)";

// The choice fills the middle of the sentence: either the account that was picked or any account
// in the app.
std::string none_of(const std::string& choice) {
    return "Không link nào thuộc " + choice +
           ". Link chỉ chạy với đúng tài khoản chứa hội thoại đó — hãy kiểm tra lại link và "
           "tài khoản.";
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold. In an id only the letters change.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class LinkRoutes : public test::TaskApiTest {
protected:
    // One account fails when its sessions are asked for and one is disabled although it holds s4.
    // Conversations of the other two must still be found next to them.
    void SetUp() override {
        TaskApiTest::SetUp();
        project = add_project("P", 2.0);
        anh = add_account("Ánh");
        broken = add_account("Hỏng");
        binh = add_account("Bình");
        off = add_account("Tắt", {{"enabled", 0}});
        muse.add_conversation(anh, s1, {});
        muse.add_conversation(anh, s5, {});
        muse.add_conversation(binh, s3, {});
        muse.add_conversation(off, s4, {});
        muse.fail_sessions(broken, "Chrome của tài khoản đã đóng");
    }

    // Writes the parsed reply back without spacing, so a test can compare the whole answer, key
    // order included, with one string.
    std::string compact(const test::HttpReply& reply) const {
        return util::json_text(reply.json(), util::kJsonCompact);
    }

    std::string project, anh, broken, binh, off;
};

TEST_F(LinkRoutes, BodiesThatDoNotFit) {
    // Each body breaks the expected shape in its own way: a missing field, a string for a list, a
    // number for an id, a null, or a number among the refs. A null url is refused, whereas leaving
    // url out is accepted in the tests below.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/links/check", "{}"},
        {"/api/links/check", R"({"urls":"x"})"},
        {"/api/links/check", R"({"urls":[],"account_id":5})"},
        {"/api/continue-link", R"({"urls":[]})"},
        {"/api/continue-link", R"({"prompt":"a","project_id":"p","url":null})"},
        {"/api/continue-link", R"({"prompt":"a","project_id":"p","refs":[1]})"},
    };
    for (const auto& [target, body] : cases)
        EXPECT_EQ(post_raw(target, body).status, 422) << target << " " << body;
}

TEST_F(LinkRoutes, CheckingFindsTheAccountOfEachConversation) {
    // The blank entry is skipped, the upper-case id matches s1, and an id is found in the middle
    // of other text. The entry holding s3 and s1 adds only s3, since s1 was already seen, and the
    // one without any id makes bad 1.
    const json::array links{"  ",
                            "https://muse.example.com/thread/" + upper(s1),
                            "xem " + s1 + " nhé",
                            "không có gì",
                            s3 + " " + s1,
                            u,
                            "https://muse.example.com/thread/" + s4};
    const auto reply = post("/api/links/check", {{"urls", links}});
    // Conversations come in the order of their first appearance. s4 is missing although an account
    // holds it, because that account is disabled.
    EXPECT_EQ(compact(reply),
              R"({"ok":true,"convs":[{"session":")" + s1 + R"(","account_id":")" + anh +
                  R"(","account":"Ánh"},{"session":")" + s3 + R"(","account_id":")" + binh +
                  R"(","account":"Bình"}],"missing":["99999999","44444444"],"bad":1})");
    // The failing account is logged once, not once per conversation, and does not spoil the reply.
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{
                  "[Hỏng] Không kiểm tra được hội thoại: Chrome của tài khoản đã đóng"});

    // With one account chosen, s1 moves to the missing list even though another account holds it.
    const auto chosen = post("/api/links/check", {{"urls", links}, {"account_id", binh}});
    EXPECT_EQ(compact(chosen), R"({"ok":true,"convs":[{"session":")" + s3 + R"(","account_id":")" +
                                   binh + R"(","account":"Bình"}],)" +
                                   R"("missing":["0f8e2a4c","99999999","44444444"],"bad":1})");
    // Checking only looks things up; it must not create tasks.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 0);
}

TEST_F(LinkRoutes, CheckingRefusals) {
    struct Case {
        json::object body;
        int status;
        std::string detail;
    };
    // The third case has both an unreadable link and an unknown account and gets the link error,
    // so links are read before the account is looked up. A disabled account can be named, but none
    // of the links counts as belonging to it.
    const std::vector<Case> cases{
        {{{"urls", json::array{}}}, 400, kInvalid},
        {{{"urls", {"", "  "}}}, 400, kInvalid},
        {{{"urls", {"https://muse.example.com/thread/new"}}, {"account_id", "nobody"}},
         400,
         kInvalid},
        {{{"urls", {s1}}, {"account_id", "nobody"}}, 404, "Không có tài khoản này"},
        {{{"urls", {s1}}, {"account_id", off}}, 400, none_of("tài khoản đã chọn")},
        {{{"urls", {u}}}, 400, none_of("tài khoản nào trong app")},
    };
    for (const auto& c : cases) {
        const auto reply = post("/api/links/check", c.body);
        EXPECT_EQ(reply.status, c.status) << c.detail;
        EXPECT_EQ(reply.json(), (json::object{{"detail", c.detail}})) << c.detail;
    }
}

TEST_F(LinkRoutes, ContinuingAddsOneTaskPerConversationOnItsAccount) {
    // The highest number in the project is now 4, so the new tasks must be 5, 6 and 7.
    add_task(project, "cũ", {{"seq", 4}});
    const auto image = file("a.png");
    // The urls list is taken first and url last, with a repeated s3 dropped, which gives s3, s1,
    // s5. The entry without an id is counted in bad and does not stop the rest.
    const auto reply = post("/api/continue-link", {{"urls", {s3, "rác", s1 + " " + s3}},
                                                   {"url", "https://muse.example.com/thread/" + s5},
                                                   {"prompt", " làm tiếp "},
                                                   {"project_id", project},
                                                   {"kind", "gif"},
                                                   {"ratio", "3:4"},
                                                   {"refs", {image, "/nowhere.png"}},
                                                   {"run", false}});
    // Accounts appear once each in order of first use: three tasks, two names.
    EXPECT_EQ(
        compact(reply),
        R"({"ok":true,"added":[5,6,7],"n":3,"missing":[],"bad":1,"accounts":["Bình","Ánh"]})");
    const auto rows = db::q("SELECT * FROM tasks WHERE seq > 4 ORDER BY seq");
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {s3, binh}, {s1, anh}, {s5, anh}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].text("cont_session"), expected[i].first);
        EXPECT_EQ(rows[i].text("account_id"), expected[i].second);
        EXPECT_TRUE(rows[i].at("parent_seq").is_null());
        EXPECT_EQ(rows[i].text("prompt"), "làm tiếp");
        // The kind sent was "gif", which is stored as "video".
        EXPECT_EQ(rows[i].text("kind"), "video");
        EXPECT_EQ(rows[i].text("ratio"), "3:4");
        EXPECT_EQ(rows[i].text("status"), "idle");
        // The path that does not exist has been dropped from the refs. The column is compared as
        // text, so the spacing of the stored JSON counts.
        EXPECT_EQ(rows[i].text("refs"),
                  R"([{"path": ")" + image + R"(", "role": "ref", "label": ""}])");
    }
    const auto lines = log_lines();
    // Only the last three lines are compared, because looking up the accounts can log lines of its
    // own before them.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "Đã thêm tác vụ #5 tiếp tục hội thoại 33333333 (link) trên Bình",
                  "Đã thêm tác vụ #6 tiếp tục hội thoại 0f8e2a4c (link) trên Ánh",
                  "Đã thêm tác vụ #7 tiếp tục hội thoại 55555555 (link) trên Ánh"}));
    EXPECT_FALSE(dispatching());
}

TEST_F(LinkRoutes, ContinuedTasksRunInTheirConversations) {
    // The conversation nobody holds is reported as missing and does not keep the other one from
    // being added. The body has no "run", and the task starts by itself.
    const auto reply =
        post("/api/continue-link",
             {{"url", s3}, {"urls", {u}}, {"prompt", "thêm"}, {"project_id", project}});
    EXPECT_EQ(
        compact(reply),
        R"({"ok":true,"added":[1],"n":1,"missing":["99999999"],"bad":0,"accounts":["Bình"]})");
    // The task runs in the background after the reply, so its status is polled before the submits
    // are read.
    ASSERT_TRUE(
        wait_until([] { return db::one("SELECT status FROM tasks")->text("status") == "done"; }));
    const auto sent = muse.submits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].account, binh);
    EXPECT_EQ(sent[0].session, s3);
    EXPECT_EQ(sent[0].kind, "video");
}

TEST_F(LinkRoutes, ContinuingRefusalsWriteNothing) {
    const auto heavy = file("heavy.png", 11 * 1048576);
    const json::object base{{"urls", {s1}}, {"prompt", "a"}, {"project_id", project}};
    struct Case {
        json::object changes;
        int status;
        json::value detail;
    };
    // Cases with two mistakes fix the order of the checks: links before prompt, prompt before
    // project, project before account. For example, a blank prompt with an unknown project gives
    // the prompt error.
    const std::vector<Case> cases{
        {{{"urls", {"rác"}}, {"prompt", " "}}, 400, json::value(kInvalid)},
        {{{"prompt", " \n"}, {"project_id", "nothere"}}, 400, "Chưa có prompt nào"},
        {{{"project_id", "nothere"}, {"account_id", "nobody"}}, 404, "Không có dự án"},
        {{{"account_id", "nobody"}}, 404, "Không có tài khoản này"},
        {{{"account_id", binh}}, 400, json::value(none_of("tài khoản đã chọn"))},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the valid body and replaces only the keys it
        // names.
        auto body = base;
        for (const auto& [key, value] : c.changes)
            body[key] = value;
        const auto reply = post("/api/continue-link", body);
        EXPECT_EQ(reply.status, c.status) << c.detail;
        EXPECT_EQ(reply.json().at("detail"), c.detail);
    }
    auto body = base;
    body["refs"] = {heavy};
    const auto too_big = post("/api/continue-link", body);
    EXPECT_EQ(too_big.status, 400);
    // This detail is an object with a list of items, unlike the plain texts above. The file's 11 *
    // 1048576 bytes appear as 11.0 in mb.
    EXPECT_EQ(too_big.json().at("detail").at("items"),
              json::parse(R"([{"label":"#1","prompt":"a","count":1,"mb":11.0}])"));
    // Covers every refusal above at once: no row was written and no dispatch began.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM tasks"), 0);
    EXPECT_FALSE(dispatching());
}

}  // namespace
}  // namespace corvane::api
