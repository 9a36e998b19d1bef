// Conversations through the media browser in real Chromium against the Muse simulator: the
// list, the history with the running status, the operations Muse offers (one of them
// refused), approval requests denied from the last send, and sending with references.
#include "browser_fixture.hpp"
#include "engine/muse/image_packing.hpp"
#include "media_files.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Multiplies before the cast, so the fraction of a second survives as milliseconds.
std::int64_t now_ms() {
    return static_cast<std::int64_t>(util::clock::now() * 1000);
}

class AllMediaConversations : public AllMediaBrowserTest {
protected:
    // Asks the API afresh on each call, so a test sees the effect of the operation it has just
    // made.
    json::array sessions() const {
        const auto reply = get(am("sessions"));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().at("sessions").as_array();
    }
    // Gives the entry as a copy, or nullopt when the conversation is not in the list, which is how
    // the test sees a deletion.
    std::optional<json::object> listed(const std::string& session) const {
        for (const auto& entry : sessions()) {
            if (entry.at("id") == json::value(session)) return entry.as_object();
        }
        return std::nullopt;
    }
    // The title goes along with every operation, empty unless the caller gives one, and the reply
    // comes back unchecked so that refusals can be tested too.
    HttpReply op(const std::string& session, const std::string& name,
                 const std::string& title = "") const {
        return post(
            "/api/am/session",
            json::object{
                {"account_id", kAccount}, {"session_id", session}, {"op", name}, {"title", title}});
    }
    // Waits for the turn to end, because a conversation still running would report "running" where
    // the test expects "idle". The id is returned even when the wait runs out; the failure is only
    // recorded.
    std::string finished_conversation(const std::string& text) {
        const std::string session = send(text);
        EXPECT_TRUE(wait_until([&] { return history(session).at("status") != "running"; }));
        return session;
    }
};

TEST_F(AllMediaConversations, ListHistoryAndEveryOperation) {
    const std::string session = finished_conversation("chào Muse");
    ASSERT_TRUE(listed(session));

    // The limit is held between 20 and 500 before it reaches Muse: 5 is asked for as 20 here, and
    // 10000 as 500 below.
    const auto record = history(session, 5);
    EXPECT_EQ(record.at("status"), "idle");
    ASSERT_FALSE(record.at("events").as_array().empty());
    const auto asked = logged("history");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().at("limit"), 20);
    history(session, 10000);
    EXPECT_EQ(logged("history").back().at("limit"), 500);

    // The title has 2 + 130 + 2 = 134 characters. Spaces are trimmed before the cut to 120:
    // cutting first would keep the two leading spaces and leave only 118 letters.
    const std::string long_title = "  " + std::string(130, 'x') + "  ";
    ASSERT_EQ(op(session, "rename", long_title).status, 200);
    EXPECT_EQ(listed(session)->at("title"), json::value(std::string(120, 'x')));
    ASSERT_EQ(op(session, "pin").status, 200);
    EXPECT_EQ(listed(session)->at("pinned"), true);
    ASSERT_EQ(op(session, "unpin").status, 200);
    EXPECT_EQ(listed(session)->at("pinned"), false);
    ASSERT_EQ(op(session, "seen").status, 200);
    EXPECT_EQ(listed(session)->at("seen"), true);

    // Muse refuses an operation on a conversation it does not have: no "ok".
    const auto refused = op("00000000-0000-4000-8000-000000000000", "rename", "Tên");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(std::string(refused.json().at("detail").as_string()).starts_with("Muse lỗi: "))
        << refused.body;

    // The id of the first event in the history serves as the message id that names the turn to
    // delete.
    const std::string turn(history(session).at("events").as_array().at(0).at("id").as_string());
    const auto deleted =
        post("/api/am/delete_turn", json::object{{"account_id", kAccount}, {"message_id", turn}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.json().at("ok"), true);
    EXPECT_FALSE(deleted.json().at("deleted").as_array().empty());
    // The same turn a second time: nothing is left to delete, and that is answered as an error
    // rather than as an empty success.
    const auto again =
        post("/api/am/delete_turn", json::object{{"account_id", kAccount}, {"message_id", turn}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json().at("detail"), "Muse không xoá được lượt chat này");

    ASSERT_EQ(op(session, "delete").status, 200);
    EXPECT_FALSE(listed(session));
}

TEST_F(AllMediaConversations, CancelStopsARunningConversation) {
    json::object outcome{{"never_finish", true}};
    // The outcome has to be set before the send, since it decides how the turn started by that
    // send will run.
    control("outcomes", json::object{{"account", kSimAccount}, {"outcomes", json::array{outcome}}});
    const std::string session = send("chạy mãi");
    // Cancelling before the turn is seen running would prove nothing, as the status could differ
    // from "running" for other reasons.
    ASSERT_TRUE(wait_until([&] { return history(session).at("status") == "running"; }));
    ASSERT_EQ(op(session, "cancel").status, 200);
    EXPECT_TRUE(wait_until([&] { return history(session).at("status") != "running"; }));
    EXPECT_EQ(logged("cancel").size(), 1u);
}

TEST_F(AllMediaConversations, HistoryOfARunningConversationDeniesApprovalsFromTheLastSend) {
    json::object outcome{{"run", 30}};
    control("outcomes", json::object{{"account", kSimAccount}, {"outcomes", json::array{outcome}}});
    // The two clock readings enclose the moment of the send, which the test cannot know exactly:
    // before <= send <= after.
    const std::int64_t before = now_ms();
    const std::string session = send("làm việc lâu");
    const std::int64_t after = now_ms();
    ASSERT_TRUE(wait_until([&] { return history(session).at("status") == "running"; }));
    // The first approval is at least 6 seconds older than the send and must be left alone. The
    // second is at most 4 seconds older, because `after` is not earlier than the send, and must be
    // denied. The third is new enough but offers only "approve", so there is no denial to choose.
    const json::array approvals{
        json::object{{"at", before - 6000}, {"label", "cũ"}},
        json::object{{"at", after - 4000}, {"label", "mới"}},
        json::object{{"at", after}, {"label", "không từ chối được"}, {"options", {"approve"}}},
    };
    const auto ids = control("approvals", json::object{{"account", kSimAccount},
                                                       {"thread", session},
                                                       {"approvals", approvals}})
                         .at("ids");

    // Reading the history is what triggers the denials. The approvals were added after the polling
    // above, so this one call has to account for the decision logged.
    EXPECT_EQ(history(session).at("status"), "running");
    const auto decided = logged("decide");
    ASSERT_EQ(decided.size(), 1u) << json::serialize(json::value_from(decided));
    // The ids come back in the order the approvals were given, so index 1 is the second one.
    EXPECT_EQ(decided[0].at("approval"), ids.at(1));
    EXPECT_EQ(decided[0].at("decision"), "deny");
}

TEST_F(AllMediaConversations, ASendCarriesItsReferencesPackedAsTheRunnerPacksThem) {
    const fs::path picture = install_ / "cảnh.jpg";
    // A picture of noise compresses poorly, which gives the packing a file of real weight to work
    // on.
    noise_jpeg(picture, 1200, 800, 90);
    // No text is given, so the send has to supply its own wording next to the reference.
    const auto reply = post("/api/am/send", json::object{{"account_id", kAccount},
                                                         {"mode", "image"},
                                                         {"ratio", "16:9"},
                                                         {"refs", {picture.string()}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string session(reply.json().at("session_id").as_string());
    EXPECT_FALSE(session.empty());

    const auto sends = logged("send");
    ASSERT_EQ(sends.size(), 1u);
    // The mode and ratio become a first line in brackets, and a default sentence stands in for the
    // missing text.
    EXPECT_EQ(sends[0].at("text"), "[Tạo ảnh · tỷ lệ 16:9 ngang]\nLàm theo tham chiếu đính kèm");
    // The expected attachments come from the runner's own packing function on the same file, so
    // the test keeps holding if the packing rules change.
    const auto [atts, notes] = engine::muse::pack_refs({{picture.string(), "ref", ""}});
    const auto& sent = sends[0].at("attachments").as_array();
    ASSERT_EQ(sent.size(), atts.size());
    EXPECT_EQ(sent[0].at("filename"), json::value(atts[0].filename));
    EXPECT_EQ(sent[0].at("mimeType"), json::value(atts[0].mimeType));
}

TEST_F(AllMediaConversations, ASendIntoARunningConversationIsRefused) {
    json::object outcome{{"run", 30}};
    // A long run keeps the first turn busy while the second message is sent.
    control("outcomes", json::object{{"account", kSimAccount}, {"outcomes", json::array{outcome}}});
    const std::string session = send("việc thứ nhất");
    ASSERT_TRUE(wait_until([&] { return history(session).at("status") == "running"; }));
    const auto refused = post(
        "/api/am/send",
        json::object{{"account_id", kAccount}, {"session_id", session}, {"text", "việc thứ hai"}});
    EXPECT_EQ(refused.status, 400);
    const std::string detail(refused.json().at("detail").as_string());
    EXPECT_TRUE(detail.starts_with("Muse không nhận yêu cầu: ")) << detail;
    // The detail carries the simulator's own reason after the fixed opening, so a refusal for
    // another cause would not pass.
    EXPECT_NE(detail.find("busy"), std::string::npos) << detail;
}

}  // namespace
}  // namespace corvane::test
