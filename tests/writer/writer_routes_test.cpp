// The writer's routes on a real loopback server, with Muse's chat played by a script: each
// writing request takes the next scripted answer (a reply text or an error), and waits while
// none is queued, so a test decides when a job moves on.
#include "support/server_fixture.hpp"

#include "api/http/replies.hpp"
#include "api/writer_routes.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace corvane::writer {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Sent {
    std::string acc;
    std::string text;
    std::string title;
};

// What a request gets: Muse's reply text, or an error that ends it.
using Answer = std::variant<std::string, std::exception_ptr>;

// Plays Muse for the writer. The test thread queues answers and looks at what was sent while the
// server's coroutines take them, so the queue, the list and the counter are touched only under the
// mutex.
class ScriptedChat {
public:
    void queue(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Returns a copy, so the caller can go through it while further requests are being recorded.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The function handed to the writer keeps a pointer to this object, so the chat has to outlive
    // every request made through it. The lambda only forwards; the coroutine is the member
    // function, whose by-value parameters live in its own frame.
    AccountAsk ask() {
        return [this](std::string acc, std::string text, std::string title) {
            return answer(std::move(acc), std::move(text), std::move(title));
        };
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Sent> sent_;
    // Counts answered requests, the failed ones too, so the number in a chat id is the position of
    // its request: after one unusable answer the next conversation is "chat2".
    int chats_ = 0;

    // Pairs one request with the oldest queued answer. The request is moved from only once an
    // answer has been found, so a caller that gets nothing can pass the same one again. A waiting
    // request is therefore not yet in sent().
    std::optional<Answer> next(Sent& request) {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) return std::nullopt;
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        sent_.push_back(std::move(request));
        ++chats_;
        return answer;
    }

    std::string chat_id() const {
        std::lock_guard lock(mutex_);
        return "chat" + std::to_string(chats_) + "-0000-4000-8000-000000000000";
    }

    boost::asio::awaitable<Chat> answer(std::string acc, std::string text, std::string title) {
        Sent request{std::move(acc), std::move(text), std::move(title)};
        std::optional<Answer> answer;
        // Sleeps between tries without holding the mutex, so queue() can get in and the server can
        // go on answering status requests while a job waits here.
        while (!(answer = next(request)))
            co_await util::clock::sleep(0.005);
        // An error leaves through the awaiting writer just as a failed round trip would. The
        // request stays in sent(), but no chat id is made for it.
        if (const auto* failure = std::get_if<std::exception_ptr>(&*answer)) {
            std::rethrow_exception(*failure);
        }
        Chat chat;
        chat.session_id = chat_id();
        chat.reply = std::get<std::string>(*answer);
        co_return chat;
    }
};

// A reply as a chat writes it: prose around a fenced block.
std::string fenced(const json::value& v) {
    // The prose on both sides makes the parser find the block inside a reply instead of being
    // given bare JSON.
    return "Đây là kết quả:\n```json\n" + util::json_text(v, util::kJsonCompact) +
           "\n```\nChúc vui!";
}

// Complete except for the prompts, which the batch requests have to supply. The title turns up
// again in the batch titles and in the final log line.
std::string outline_reply(int scenes) {
    json::array list;
    for (int i = 1; i <= scenes; ++i) {
        list.push_back(json::object{
            {"scene", i}, {"location", "Phố cổ"}, {"summary", "Diễn biến " + std::to_string(i)}});
    }
    return fenced(json::object{
        {"title", "Chiếc vòng bạc"},
        {"logline", "Một thám tử mèo tìm chiếc vòng."},
        {"style", "Hoạt hình 3D"},
        {"characters", json::array{json::object{{"name", "Mèo Mun"}, {"look", "mèo đen"}}}},
        {"locations", json::array{json::object{{"name", "Phố cổ"}, {"look", "mái ngói"}}}},
        {"scenes", std::move(list)}});
}

// The scene is a JSON value and not an int, so that tests can also pass "2", 6.9 or "8a".
json::object scene_entry(json::value scene, std::string prompt) {
    return {{"scene", std::move(scene)},
            {"camera", "máy lia"},
            {"dialogue", ""},
            {"prompt", std::move(prompt)}};
}

std::string scenes_reply(json::array entries) {
    return fenced(json::object{{"scenes", std::move(entries)}});
}

std::exception_ptr refusal(int status, std::string detail) {
    return std::make_exception_ptr(api::HttpError(status, std::move(detail)));
}

// The scene numbers a scene request asks for.
std::string asked_scenes(const std::string& text) {
    const std::string mark = "Hãy viết prompt cho các cảnh: ";
    const auto at = text.find(mark);
    // Empty for a request that asks for no scenes, such as the one for the outline.
    if (at == std::string::npos) return "";
    const auto begin = at + mark.size();
    return text.substr(begin, text.find(".\n", begin) - begin);
}

class WriterRoutes : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        api::App app;
        // The routes share the writer with the fixture, which lets a test look at its jobs
        // directly. They have to be in the router before the app is moved into the server.
        app.router.include(api::writer_routes(writer_));
        serve(std::move(app));
    }

    test::HttpReply post(const std::string& path, const json::value& body) {
        return client().post(path, util::json_text(body, util::kJsonCompact));
    }

    // Writes the row straight into the table, so a test can set any order and status without
    // logging an account in. The sequence number decides which account comes first.
    static void add_account(const std::string& id, int seq, bool enabled,
                            const std::string& status) {
        db::x(
            "INSERT INTO accounts(id, seq, name, enabled, status, created_at) VALUES(?,?,?,?,?,1)",
            {id, seq, "acc " + id, enabled ? 1 : 0, status});
    }

    // Starts a job and returns its id without waiting for it to end. The answer must have "ok" as
    // its first member, not just somewhere among the others.
    std::string start_film(const json::object& body) {
        const auto reply = post("/api/writer/film", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const json::object out = reply.json().as_object();
        EXPECT_EQ(out.begin()->key(), "ok");
        return std::string(out.at("job").as_string());
    }

    json::object status(const std::string& jid) {
        const auto reply = client().get("/api/writer/film/" + jid);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().as_object();
    }

    // Polls up to 2000 times with 5 ms between, at least ten seconds in all. If the job is still
    // running then, a failure is recorded and the empty object makes the caller's next at() throw.
    json::object finished(const std::string& jid) {
        for (int i = 0; i < 2000; ++i) {
            auto record = status(jid);
            if (record.at("status") != "running") return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the job did not end";
        return {};
    }

    // Waits until the chat has taken `n` requests in all.
    void wait_sent(std::size_t n) {
        for (int i = 0; i < 2000 && chat_.sent().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Equality also catches a request too many. A failed ASSERT leaves only this helper, not
        // the test that called it.
        ASSERT_EQ(chat_.sent().size(), n);
    }

    static std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        for (const auto& line : db::logs_since(0))
            out.push_back(line.text);
        return out;
    }

    // Declared before the writer, whose initializer uses it, and so destroyed after the fixture's
    // own pointer to the writer.
    ScriptedChat chat_;
    std::shared_ptr<Writer> writer_ = std::make_shared<Writer>(chat_.ask());
};

std::string text(const json::value& v) {
    return std::string(v.as_string());
}

TEST_F(WriterRoutes, PickAccountPrefersTheFirstEnabledReadyAccount) {
    // The account table is empty here, so a given id is returned without a check that it exists.
    EXPECT_EQ(_pick_account("anything"), "anything");  // not looked up
    try {
        _pick_account("");
        ADD_FAILURE() << "no account was refused";
    } catch (const api::HttpError& refused) {
        EXPECT_EQ(refused.status(), 400);
        EXPECT_EQ(text(refused.detail()),
                  "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
    }
    // Accounts are added one at a time so that each step changes the choice: a disabled one does
    // not count even when its status is "ok", a logged-out one is better than none, and a ready
    // one goes ahead of enabled accounts that come before it.
    add_account("off", 0, false, "ok");
    EXPECT_THROW(_pick_account(""), api::HttpError);  // only disabled ones
    add_account("out", 1, true, "logged_out");
    add_account("bad", 2, true, "error");
    EXPECT_EQ(_pick_account(""), "out");  // none ready: the first enabled one
    add_account("good", 3, true, "ok");
    EXPECT_EQ(_pick_account(""), "good");
}

TEST_F(WriterRoutes, GenerateRefusesAMissingOrBlankIdeaBeforeAsking) {
    // A missing idea is turned down as an invalid body with 422, whereas one that is present but
    // blank gets 400 and a message for the user.
    EXPECT_EQ(post("/api/writer/generate", json::object{{"mode", "prompts"}}).status, 422);
    // With a usable account in place, the refusal below can only be about the idea. No answer is
    // queued, so a request that reached the chat would wait instead of returning.
    add_account("a1", 1, true, "ok");
    const auto blank = post("/api/writer/generate", json::object{{"idea", " \n "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(text(blank.json().at("detail")), "Nhập ý tưởng hoặc sản phẩm trước");
    EXPECT_TRUE(chat_.sent().empty());
}

TEST_F(WriterRoutes, GenerateAnswersThePromptListBesideTheConversation) {
    add_account("a1", 1, true, "ok");
    // The second entry has a blank prompt and is dropped along with its title. The first shows
    // runs of whitespace and line breaks becoming single spaces, and the third gets an empty
    // title.
    chat_.queue(fenced(json::object{
        {"prompts", json::array{json::object{{"title", "Sáng"}, {"prompt", "Mèo  ngủ\ntrên sofa"}},
                                json::object{{"title", "x"}, {"prompt", " "}},
                                json::object{{"prompt", "Mèo dậy"}}}}}));
    const auto reply = post("/api/writer/generate",
                            json::object{{"mode", "prompts"}, {"idea", "Mèo"}, {"kind", "image"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Compared as raw text, so the order of the members is held as well as their values.
    EXPECT_EQ(reply.body,
              R"({"ok":true,"session_id":"chat1-0000-4000-8000-000000000000","account_id":"a1",)"
              R"("prompts":[{"title":"Sáng","prompt":"Mèo ngủ trên sofa"},)"
              R"({"title":"","prompt":"Mèo dậy"}]})");
    const auto sent = chat_.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].acc, "a1");
    EXPECT_EQ(sent[0].title, "");  // the conversation keeps Muse's own name
    EXPECT_THAT(sent[0].text, HasSubstr("Bạn là chuyên gia viết prompt cho AI tạo ảnh"));
    // The log counts the prompts that were kept, two of the three in the reply.
    EXPECT_EQ(log_texts().back(), "[Viết kịch bản] ✅ Xong: 2 prompt");
}

TEST_F(WriterRoutes, GenerateAnswersTheScriptWithItsMembersAtTopLevel) {
    chat_.queue(fenced(json::object{
        {"title", "Cà phê sáng"},
        {"hook", "Bạn đã thử?"},
        {"scenes", json::array{json::object{{"visual", "ly cà phê"}, {"prompt", "Cận cảnh ly"}}}},
        {"caption", "  Thơm\nngon  "},
        {"hashtags", json::array{"#cafe", ""}}}));
    // The account "given" is in no table. It is taken as it stands and reported back. No mode is
    // sent either, which gives a script.
    const auto reply =
        post("/api/writer/generate", json::object{{"account_id", "given"}, {"idea", "Cà phê"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object out = reply.json().as_object();
    std::vector<std::string> keys;
    for (const auto& member : out)
        keys.emplace_back(member.key());
    EXPECT_THAT(keys, ElementsAre("ok", "session_id", "account_id", "title", "hook", "scenes",
                                  "caption", "hashtags"));
    EXPECT_EQ(out.at("account_id"), "given");
    // The scene came without a number and gets one from its place in the list.
    EXPECT_EQ(out.at("scenes").at(0).at("scene"), 1);
    // Only the ends are trimmed: a caption keeps its line break, unlike a prompt.
    EXPECT_EQ(out.at("caption"), "Thơm\nngon");
    EXPECT_EQ(log_texts().back(), "[Viết kịch bản] ✅ Xong: Cà phê sáng");
}

TEST_F(WriterRoutes, GenerateRefusals) {
    // The four answers are taken in this order by the four posts below, so the queue and the table
    // of cases must stay in step.
    chat_.queue(std::string("Xin lỗi, tôi không hiểu."));
    chat_.queue(fenced(json::object{{"scenes", json::array{json::object{{"prompt", ""}}}}}));
    chat_.queue(refusal(404, "Không có tài khoản này"));
    chat_.queue(std::make_exception_ptr(std::runtime_error("Mất kết nối với Chrome")));
    const json::object body{{"account_id", "a1"}, {"idea", "Cà phê"}};
    struct Case {
        int status;
        std::string detail;
    };
    // An unusable reply becomes a 400 that names the conversation by the first eight characters of
    // its id, "chat1-00". An HttpError keeps its own status and text, and any other exception here
    // becomes a 500 with its message.
    for (const auto& [status, detail] : std::vector<Case>{
             {400,
              "Muse trả lời không đúng định dạng (không đọc được JSON). Bấm viết lại, hoặc "
              "mở hội thoại chat1-00 trong All Media để xem."},
             {400,
              "Muse trả lời không đúng định dạng (không có cảnh nào). Bấm viết lại, hoặc "
              "mở hội thoại chat2-00 trong All Media để xem."},
             {404, "Không có tài khoản này"},
             {500, "Mất kết nối với Chrome"}}) {
        const auto reply = post("/api/writer/generate", body);
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(text(reply.json().at("detail")), detail);
    }
    // The line with the check mark is written only after a reply was read successfully, so four
    // refusals must leave none.
    for (const auto& line : log_texts())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("✅")));
}

// Seven scenes make two batches, 1–6 and 7. With one retry for the first batch that comes to four
// requests: the outline, the batch, the retry and the last batch.
TEST_F(WriterRoutes, FilmJobWritesTheOutlineThenEveryBatchAndRetriesWhatIsMissing) {
    add_account("a1", 1, true, "ok");
    const std::string jid =
        start_film(json::object{{"idea", "  Thám tử mèo  "}, {"count", 7}, {"ratio", "9:16"}});
    // Nothing is queued yet, so the job is held at its outline request and the running record can
    // be looked at without a race.
    auto record = status(jid);
    EXPECT_EQ(record.at("status"), "running");
    EXPECT_EQ(record.at("account_id"), "a1");
    EXPECT_EQ(record.at("ratio"), "9:16");
    EXPECT_EQ(record.at("result"), nullptr);
    // The conversation ids are left out of the record until the job has ended well.
    EXPECT_FALSE(record.contains("sessions"));
    // The start answers before the job has set its first stage, so the text is waited for. The
    // EXPECT after the loop reports it if it never comes.
    for (int i = 0; i < 200 && status(jid).at("stage") != "Đang viết dàn ý, nhân vật và bối cảnh…";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status(jid).at("stage"), "Đang viết dàn ý, nhân vật và bối cảnh…");

    chat_.queue(outline_reply(7));
    wait_sent(1);
    // wait_sent returns as soon as the outline answer is taken, which is before the job has read
    // it. The total of 2 shows that it has, and the empty queue then holds the job at its first
    // batch.
    for (int i = 0; i < 200 && status(jid).at("total") != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record = status(jid);
    EXPECT_EQ(record.at("stage"), "Đang viết prompt cảnh 1–6 (lô 1/2)…");
    EXPECT_EQ(record.at("done"), 0);
    EXPECT_EQ(record.at("result").at("scenes").as_array().size(), 7u);
    // The outline can be seen before any prompt is written, so a client can show it while the
    // batches are still under way.
    EXPECT_EQ(record.at("result").at("scenes").at(0).at("prompt"), "");

    // Scene 3 left out, 5 blank, "8a" and a missing number skipped, "2" and 6.9 read.
    chat_.queue(scenes_reply(
        json::array{scene_entry(1, "P1"), scene_entry("2", "P2"), scene_entry(4, "P4 đầu"),
                    scene_entry(5, "   "), scene_entry(6.9, "P6"), scene_entry("8a", "P8"),
                    json::object{{"prompt", "không số"}}, scene_entry(4, "P4 sau")}));
    // The retry asks for 3 and 5. The reply brings 3 and, unasked, a new prompt for 1, which
    // replaces the first one.
    chat_.queue(scenes_reply(json::array{scene_entry(3, "P3"), scene_entry(1, "P1 mới")}));
    chat_.queue(scenes_reply(json::array{scene_entry(7, "P7")}));
    record = finished(jid);
    EXPECT_EQ(record.at("status"), "ok");
    EXPECT_EQ(record.at("stage"), "");
    EXPECT_EQ(record.at("error"), "");
    EXPECT_EQ(record.at("done"), 2);
    EXPECT_EQ(record.at("total"), 2);
    // Scene 5 is still blank after the one retry. It is not asked for again; the job ends well and
    // names it in the warning.
    EXPECT_EQ(record.at("warn"), "Muse chưa viết prompt cho cảnh 5 — sửa tay hoặc viết lại");
    std::vector<std::string> prompts;
    for (const auto& s : record.at("result").at("scenes").as_array())
        prompts.push_back(text(s.at("prompt")));
    // "2" and 6.9 filled scenes 2 and 6, and the later of the two entries for scene 4 won.
    EXPECT_THAT(prompts, ElementsAre("P1 mới", "P2", "P3", "P4 sau", "", "P6", "P7"));
    EXPECT_EQ(record.at("result").at("scenes").at(2).at("camera"), "máy lia");

    const auto sent = chat_.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].title, "[Phim] dàn ý — Thám tử mèo");
    EXPECT_EQ(asked_scenes(sent[1].text), "1, 2, 3, 4, 5, 6");
    // Only what is missing is asked for, while the title below still names the whole range.
    EXPECT_EQ(asked_scenes(sent[2].text), "3, 5");
    EXPECT_EQ(sent[2].title, "[Phim] Chiếc vòng bạc — cảnh 1–6");  // the whole batch
    EXPECT_EQ(asked_scenes(sent[3].text), "7");
    EXPECT_EQ(sent[3].title, "[Phim] Chiếc vòng bạc — cảnh 7–7");
    std::vector<std::string> sessions;
    for (const auto& s : record.at("sessions").as_array())
        sessions.push_back(text(s).substr(0, 5));
    // The outline, both requests for the first batch and the last batch, in the order they were
    // made.
    EXPECT_THAT(sessions, ElementsAre("chat1", "chat2", "chat3", "chat4"));
    EXPECT_EQ(log_texts().back(), "[Viết phim] ✅ Xong kịch bản: Chiếc vòng bạc (7 cảnh)");
}

TEST_F(WriterRoutes, FilmJobAsksForTheOutlineAgainOnceOnly) {
    // The first answer uses up the one repeat, and the second is good, so the job goes on to its
    // single batch of four.
    chat_.queue(std::string("không có JSON"));
    chat_.queue(outline_reply(4));
    chat_.queue(scenes_reply(json::array{scene_entry(1, "a"), scene_entry(2, "b"),
                                         scene_entry(3, "c"), scene_entry(4, "d")}));
    auto record =
        finished(start_film(json::object{{"account_id", "a1"}, {"idea", "x"}, {"count", 2}}));
    EXPECT_EQ(record.at("status"), "ok");
    EXPECT_EQ(record.at("warn"), "");
    // Three requests were answered but two conversations are listed: the one with the unreadable
    // outline, chat1, is left out.
    ASSERT_EQ(record.at("sessions").as_array().size(), 2u);
    EXPECT_EQ(text(record.at("sessions").at(0)).substr(0, 5), "chat2");

    // Two bad outlines in a row end the job. A third request would find the queue empty and wait,
    // so finished() would report it.
    chat_.queue(std::string("vẫn không có JSON"));
    chat_.queue(outline_reply(1));  // fewer scenes than half of four
    record = finished(start_film(json::object{{"account_id", "a1"}, {"idea", "y"}, {"count", 4}}));
    EXPECT_EQ(record.at("status"), "error");
    // The message gives the reason of the second attempt, not that of the first.
    EXPECT_EQ(record.at("error"),
              "Muse trả dàn ý không đúng định dạng (dàn ý chỉ có 1 cảnh) — bấm viết lại");
    // No batch was planned and neither outline was kept, so the total stays 0 and the result stays
    // null.
    EXPECT_EQ(record.at("total"), 0);
    EXPECT_EQ(record.at("result"), nullptr);
    EXPECT_FALSE(record.contains("sessions"));
    EXPECT_EQ(record.at("stage"), "");
}

TEST_F(WriterRoutes, FilmJobEndsAtTheFirstFailedRequest) {
    struct Case {
        std::exception_ptr failure;
        std::string error;
    };
    // The text of an HttpError is already meant for the user and is kept as it is; any other
    // exception gets a prefix that says what was being done.
    for (const auto& [failure, error] :
         std::vector<Case>{{refusal(400, "Muse chưa trả lời sau 4 phút — thử lại sau"),
                            "Muse chưa trả lời sau 4 phút — thử lại sau"},
                           {std::make_exception_ptr(std::runtime_error("Mất kết nối với Chrome")),
                            "Lỗi khi viết phim: Mất kết nối với Chrome"}}) {
        // A good outline and then the failure: the first batch request breaks off the job, with no
        // retry and no second batch.
        chat_.queue(outline_reply(12));
        chat_.queue(failure);
        const auto record = finished(start_film(json::object{{"account_id", "a1"}, {"idea", "x"}}));
        EXPECT_EQ(record.at("status"), "error");
        EXPECT_EQ(text(record.at("error")), error);
        EXPECT_EQ(record.at("total"), 2);
        EXPECT_EQ(record.at("done"), 0);
        // The outline survives the failure, so the work done so far can still be read. The total
        // is the 12 / 6 = 2 batches planned, with none done.
        EXPECT_EQ(record.at("result").at("scenes").as_array().size(), 12u);
        EXPECT_EQ(record.at("warn"), "");
        EXPECT_EQ(record.at("stage"), "");
    }
}

TEST_F(WriterRoutes, FilmRefusalsAndUnknownJobs) {
    EXPECT_EQ(post("/api/writer/film", json::object{{"count", 4}}).status, 422);
    // No account exists in this test, yet the message is about the idea: that check comes before
    // the choice of an account.
    const auto blank = post("/api/writer/film", json::object{{"idea", "   "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(text(blank.json().at("detail")), "Nhập ý tưởng phim trước");
    const auto no_account = post("/api/writer/film", json::object{{"idea", "x"}});
    EXPECT_EQ(no_account.status, 400);
    EXPECT_THAT(text(no_account.json().at("detail")), HasSubstr("Chưa có tài khoản Muse nào"));
    const auto unknown = client().get("/api/writer/film/18c0ffee000");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(text(unknown.json().at("detail")),
              "Không tìm thấy phiên viết phim (app vừa khởi động lại?)");
    // A refused start must leave no job behind.
    EXPECT_EQ(writer_->jobs().running(), 0u);
}

// Old jobs are dropped by later starts. Six failed jobs followed by two new starts leave the five
// latest finished ones, while running jobs are kept on top of that number.
TEST_F(WriterRoutes, StartsKeepTheFiveLatestFinishedJobsAndEveryRunningOne) {
    const json::object body{{"account_id", "a1"}, {"idea", "x"}};
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        chat_.queue(refusal(400, "hỏng " + std::to_string(i)));
        ids.push_back(start_film(body));
        // Waiting for each job to end before starting the next makes the order of finishing the
        // same as the order of ids.
        EXPECT_EQ(text(finished(ids.back()).at("error")), "hỏng " + std::to_string(i));
    }
    const std::string running = start_film(body);  // no answer queued: it keeps running
    const std::string latest = start_film(body);
    // The oldest of the six is gone and is answered just like an id that never existed.
    EXPECT_EQ(client().get("/api/writer/film/" + ids[0]).status, 404);
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(status(ids[i]).at("status"), "error");
    EXPECT_EQ(status(running).at("status"), "running");
    EXPECT_EQ(status(latest).at("status"), "running");
    std::set<std::string> distinct(ids.begin(), ids.end());
    distinct.insert({running, latest});
    // Six finished and two running jobs: no id is given twice, even to jobs started right after
    // each other.
    EXPECT_EQ(distinct.size(), 8u);
    // Lets both waiting jobs end before the fixture is torn down. The answers are alike because
    // either job may take either one.
    chat_.queue(refusal(400, "xong"));
    chat_.queue(refusal(400, "xong"));
    finished(running);
    finished(latest);
}

}  // namespace
}  // namespace corvane::writer
