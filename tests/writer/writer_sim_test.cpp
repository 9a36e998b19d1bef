// The writer against the Muse simulator in real Chromium: the round trip on the real page
// helper, replies that come early or in pieces, approvals refused while Muse writes, and film
// jobs whose replies are unusable or incomplete. Waits run on a scaled clock.
#include "ops_fixture.hpp"

#include "db/schema.hpp"
#include "db/store.hpp"
#include "paths.hpp"
#include "util/clock.hpp"
#include "writer/round_trip.hpp"
#include "writer/writer.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::writer {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test gets the shared Muse fixture plus an open database and a Writer whose sends go
// through the same client and last-send record as ask(), so a test can drive a single message or a
// whole film job.
class WriterOnMuse : public test::MuseOperations {
protected:
    void SetUp() override {
        MuseOperations::SetUp();
        db::open(paths::get().DB_FILE);
        util::clock::set_scale(0.2);
    }
    void TearDown() override {
        // The scale belongs to the clock and not to this object, so it goes back to 1 here;
        // otherwise tests that run later in the same process would keep the 0.2 scale.
        util::clock::set_scale(1);
        db::detach();
        MuseOperations::TearDown();
    }

    Chat ask(std::string text, std::string title = "") {
        return run(ask_on(*client_, last_send_, kAccount, std::move(text), std::move(title)));
    }

    // Polls film_status() until the status is no longer "running". The loop has no limit of its
    // own, so a job that never leaves that state keeps the test here.
    asio::awaitable<json::object> finished(std::string jid) {
        for (;;) {
            json::object record = writer_.film_status(jid);
            if (record.at("status") != "running") co_return record;
            co_await util::clock::sleep(0.25);
        }
    }

    json::object film(int count) {
        FilmIn f;
        f.account_id = kAccount;
        f.idea.value = "Thám tử mèo tìm chiếc vòng bạc";
        f.count = count;
        // film() hands back a job id while the work goes on in the test's loop, which run() drives
        // as finished() polls.
        const auto started = writer_.film(loop_.get_executor(), f);
        return run(finished(std::string(started.at("job").as_string())));
    }

    // The scene numbers each scene request asked for, in order.
    std::vector<std::string> asked_scenes() const {
        // This must match the wording of the writer's scene request. Sends without it, such as the
        // outline request, are skipped.
        const std::string mark = "Hãy viết prompt cho các cảnh: ";
        std::vector<std::string> out;
        for (const auto& send : logged("send")) {
            const std::string text(send.at("text").as_string());
            const auto at = text.find(mark);
            if (at == std::string::npos) continue;
            const auto begin = at + mark.size();
            // The numbers end at the first ".\n" after the mark. Without one, find() gives npos
            // and substr() takes the rest of the text.
            out.push_back(text.substr(begin, text.find(".\n", begin) - begin));
        }
        return out;
    }

    // An empty files list is not the same as none: it stops the simulator from making its default
    // files, and the given texts keep it from writing an answer of its own.
    static json::object answer(double run, json::array texts) {
        return {{"run", run}, {"files", json::array{}}, {"texts", std::move(texts)}};
    }

    static std::string scenes_reply(const char* entries) {
        return std::string("```json\n{\"scenes\": ") + entries + "}\n```";
    }

    LastSend last_send_;
    // The lambda reaches last_send_ through this, so last_send_ stands above writer_ and is
    // destroyed after it.
    Writer writer_{[this](std::string acc, std::string text, std::string title) {
        return ask_on(*client_, last_send_, std::move(acc), std::move(text), std::move(title));
    }};
};

TEST_F(WriterOnMuse, AReplyBeforeTheFirstPollIsTakenAfterTwelveSeconds) {
    // A run of 0 seconds finishes at the moment it starts, so the first read of the conversation
    // already finds the reply.
    queue(json::array{answer(0, json::array{"Xong rồi."})});
    const util::clock::Stopwatch watch;
    const Chat chat = ask("Viết một câu.");
    EXPECT_EQ(chat.reply, "Xong rồi.");
    EXPECT_GT(watch.seconds(), 12);
    const auto sends = logged("send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].at("text"), "Viết một câu.");
    // The simulator logs the id of the conversation the message went into, even a newly created
    // one, so it can be compared with session_id.
    EXPECT_EQ(sends[0].at("thread"), json::value(chat.session_id));
}

TEST_F(WriterOnMuse, AReplySplitOverSeveralTextsIsReadWholeWithoutTheRequest) {
    // The break falls inside the string "Mèo ngủ trên sofa" and has to come back as one space, the
    // comma before ] has to be tolerated, and the words around the fenced block ignored.
    queue(json::array{answer(
        2, json::array{
               "Đây là danh sách:\n```json\n{\"prompts\": [{\"title\": \"Sáng\", \"prompt\": \"Mèo",
               "ngủ trên sofa\"},]}\n```", "Chúc bạn vui!"})});
    WriteIn in;
    in.mode = "prompts";
    in.idea.value = "Mèo";
    in.account_id = kAccount;
    const auto reply = run(writer_.generate(in));
    EXPECT_EQ(reply.at("prompts"),
              json::parse(R"([{"title": "Sáng", "prompt": "Mèo ngủ trên sofa"}])"));
    EXPECT_EQ(reply.at("account_id"), kAccount);
}

TEST_F(WriterOnMuse, ApprovalsRaisedWhileMuseWritesAreDenied) {
    json::object outcome = answer(2, json::array{"Đã viết."});
    // A pending approval holds the run, so the reply can only arrive once the approval has been
    // decided.
    outcome["approvals"] = json::array{json::object{{"label", "Tạo ảnh?"}}};
    queue(json::array{outcome});
    const Chat chat = ask("Viết đi.", "[Phim] thử");
    EXPECT_EQ(chat.reply, "Đã viết.");
    const auto decisions = logged("decide");
    ASSERT_FALSE(decisions.empty());
    for (const auto& d : decisions)
        EXPECT_THAT(json::serialize(d), HasSubstr("deny"));
    ASSERT_EQ(logged("patch").size(), 1u);  // the rename
    EXPECT_THAT(json::serialize(logged("patch")[0]), HasSubstr("[Phim] thử"));
}

TEST_F(WriterOnMuse, AnOutlineUnusableTwiceEndsTheJob) {
    // The first reply has no JSON and the second an empty scene list. The writer asks once more
    // and then gives up, hence two sends and a total still at 0.
    queue(json::array{answer(1, json::array{"Tôi chưa hiểu ý bạn."}),
                      answer(1, json::array{"```json\n{\"scenes\": []}\n```"})});
    const auto record = film(4);
    EXPECT_EQ(record.at("status"), "error");
    EXPECT_EQ(record.at("error"),
              "Muse trả dàn ý không đúng định dạng (dàn ý chỉ có 0 cảnh) — bấm viết lại");
    EXPECT_EQ(record.at("total"), 0);
    EXPECT_EQ(logged("send").size(), 2u);
}

TEST_F(WriterOnMuse, BatchRepliesWithGapsAreAskedAgainForWhatIsMissing) {
    // Answers are taken in the order of the sends: outline, scenes 1 to 6, their gaps, scenes 7 to
    // 9, their gap. One request more or fewer would shift the answers after it.
    queue(json::array{
        json::object{{"run", 1}},  // the simulator's own outline of nine scenes
        answer(
            1,
            json::array{scenes_reply(
                R"([{"scene": 1, "prompt": "P1"}, {"scene": 2, "prompt": "P2"}, {"scene": 4, "prompt": "P4"},
                {"scene": 5, "prompt": "  "}, {"scene": 6, "prompt": "P6"}])")}),
        answer(1, json::array{scenes_reply(R"([{"scene": 3, "prompt": "P3"}])")}),
        answer(1, json::array{scenes_reply(
                      R"([{"scene": "8a", "prompt": "sai"}, {"scene": 8.9, "prompt": "P8"},
                {"scene": "9", "prompt": "P9"}])")}),
        json::object{{"run", 1}}});  // the simulator writes scene 7 itself
    const auto record = film(9);
    ASSERT_EQ(record.at("status"), "ok") << json::serialize(record);
    // Scene 3 is absent and 5 is blank, so both are asked for again; only 3 arrives, and 5 stays
    // empty with a warning. In the next batch "8a" is not taken as a scene number, 8.9 counts as 8
    // and the string "9" as 9, which leaves 7 to ask for.
    EXPECT_THAT(asked_scenes(), ElementsAre("1, 2, 3, 4, 5, 6", "3, 5", "7, 8, 9", "7"));
    EXPECT_EQ(record.at("warn"), "Muse chưa viết prompt cho cảnh 5 — sửa tay hoặc viết lại");
    const auto& scenes = record.at("result").at("scenes").as_array();
    ASSERT_EQ(scenes.size(), 9u);
    EXPECT_EQ(scenes[2].at("prompt"), "P3");
    EXPECT_EQ(scenes[4].at("prompt"), "");
    EXPECT_NE(scenes[6].at("prompt"), "");
    EXPECT_EQ(scenes[7].at("prompt"), "P8");
    EXPECT_EQ(scenes[8].at("prompt"), "P9");
    // There is one session for the outline and one for each of the four scene requests, while done
    // counts the two batches and not the repeats.
    EXPECT_EQ(record.at("sessions").as_array().size(), 5u);
    EXPECT_EQ(record.at("done"), 2);
}

}  // namespace
}  // namespace corvane::writer
