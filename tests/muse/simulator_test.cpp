/*
 * Exercises a simulator over HTTP. The fixture signs in an account, then the tests steer the
 * server through configure, queue and control, send requests to the /api routes with call, and
 * compare the replies with what logged reads back from the request log. Most conversations go
 * through start_thread, which returns an id, and finished, which hands back the result once the
 * run is over. Timing matters: runs are set to 0.2 seconds, and the sleeps below are chosen
 * against that figure.
 */
#include "sim_fixture.hpp"
#include "support/engine_env.hpp"

#include <sodium.h>
#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane::test {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Reads four bytes with the most significant first. The cast to unsigned char stops bytes of 0x80
// and above from being sign-extended into the upper bits, and at() throws when the text is too
// short. Bytes 00 00 02 80 give 2 * 256 + 128 = 640.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// sodium_base64_encoded_len counts the terminating zero, so the buffer starts one character too
// long. For "abcd" it is 9: eight characters of base64 plus the zero, which must go or it would
// end up inside the JSON string.
std::string base64_of(const std::string& bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating zero
    return text;
}

// Gives every test a signed-in account and short runs. A test that wants a run to last longer has
// to script it through queue.
class Simulator : public SimulatorTest {
protected:
    void SetUp() override {
        sign_in("an");
        configure({{"run_seconds", 0.2}});
    }

    // Scripts the next runs of the signed-in account. Outcomes are used up in order, one for each
    // run, so a test must queue them before it starts the conversations they are meant for.
    void queue(json::array outcomes) const {
        control("outcomes", json::object{{"account", account_}, {"outcomes", outcomes}});
    }
};

// Covers both checks that guard the server: the Host header has to be a name it serves, and an
// Origin header, when sent, has to match.
TEST_F(Simulator, AnswersOnlyItsOwnHostNamesAndOrigins) {
    EXPECT_EQ(call("GET", "/thread/new").status, 200);
    const auto page = call("GET", "/thread/new");
    EXPECT_THAT(page.header("Content-Type").value_or(""), HasSubstr("text/html"));
    EXPECT_THAT(page.body, HasSubstr("/app.js"));

    // The raw client lets the test write Host and Origin itself. The port is part of both headers,
    // so it is taken from the running simulator.
    const HttpClient raw(sim_->port());
    EXPECT_EQ(
        raw.get("/thread/new", {{"Host", "evil.example:" + std::to_string(sim_->port())}}).status,
        403);
    // Host and Origin agree in name and port, as they do for a request made by the simulator's own
    // page.
    const std::string own = "http://muse.localhost:" + std::to_string(sim_->port());
    const auto from_page =
        raw.post("/api/login", R"({"account":"an"})",
                 {{"Host", "muse.localhost:" + std::to_string(sim_->port())}, {"Origin", own}});
    EXPECT_EQ(from_page.status, 200);
    EXPECT_THAT(from_page.header("Set-Cookie").value_or(""), HasSubstr("HttpOnly"));
    // Host is still the accepted one and only Origin differs, which ties the 403 to the origin
    // check.
    const auto foreign = raw.post("/api/login", R"({"account":"an"})",
                                  {{"Host", "muse.localhost:" + std::to_string(sim_->port())},
                                   {"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
}

// Each case pairs a login state with the status expected from three routes: the account, the
// machine and the session probe.
TEST_F(Simulator, LoginStatesDecideWhatThePageMayDo) {
    struct Case {
        const char* login;
        int me;
        int machine;
        int probe;
    };
    // The middle case is the subtle one: with an expired login the account route still answers 200
    // while the machine and the probe already give 401. Only logged_out closes all three.
    for (const Case& c : {Case{"ok", 200, 200, 200}, Case{"expired", 200, 401, 401},
                          Case{"logged_out", 401, 401, 401}}) {
        sign_in("an");
        configure({{"login", c.login}});
        EXPECT_EQ(call("GET", "/api/me").status, c.me) << c.login;
        EXPECT_EQ(call("GET", "/api/machine").status, c.machine) << c.login;
        EXPECT_EQ(call("GET", "/api/auth/session").status, c.probe) << c.login;
    }
    // An empty session value counts as not signed in, whatever state the account is in.
    EXPECT_EQ(call_as("", "GET", "/api/me").status, 401);
}

// Reading the session only reports the machine's state; asking for the machine is what starts it.
// That is why the first probe still sees "asleep" and the next call sees "starting".
TEST_F(Simulator, SleepingMachineWakesAfterItsDelayOrNever) {
    configure({{"vm", "asleep"}, {"wake_after", 0.3}});
    EXPECT_EQ(call("GET", "/api/auth/session").json().at("vm"), "asleep");
    EXPECT_EQ(call("GET", "/api/machine").json().at("vm"), "starting");
    // 400 ms is longer than the 0.3 second wake delay, so the machine must be ready by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(call("GET", "/api/auth/session").json().at("vm"), "ready");

    // A null wake_after leaves the machine in "starting" for good, unlike a number, which sets the
    // delay in seconds.
    configure({{"vm", "asleep"}, {"wake_after", nullptr}});
    call("GET", "/api/machine");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call("GET", "/api/machine").json().at("vm"), "starting");

    configure({{"auth_http", 503}});
    EXPECT_EQ(call("GET", "/api/auth/session").status, 503);
    // Three session probes were made: asleep, ready and the forced 503. The calls to /api/machine
    // are not logged under "auth", and the failed probe still counts.
    EXPECT_THAT(logged("auth"), SizeIs(3));
}

// Follows an image request from the running state to the file on disk. The bracketed first line of
// the message carries the settings and is left out of the title.
TEST_F(Simulator, ImageRequestEndsWithADrawnPng) {
    const std::string id = start_thread("[Tạo ảnh · tỷ lệ 16:9]\nmột con mèo");
    // The list has to be read within the 0.2 seconds of the run, otherwise the status would no
    // longer be "running".
    const auto list = call("GET", "/api/threads").json().as_array();
    ASSERT_THAT(list, SizeIs(1));
    EXPECT_EQ(list[0].at("status"), "running");
    EXPECT_EQ(list[0].at("title"), "một con mèo");

    const auto result = finished(id);
    ASSERT_THAT(result.at("media").as_array(), SizeIs(1));
    const auto& file = result.at("media").as_array()[0].as_object();
    EXPECT_EQ(file.at("kind"), "image");
    EXPECT_EQ(file.at("mime"), "image/png");
    EXPECT_THAT(result.at("texts").as_array(), SizeIs(1));

    // Checks the file itself against its listing. The PNG signature has one byte before the
    // letters "PNG", hence offset 1. Width and height sit at 16 and 20, after 8 bytes of
    // signature, 4 of chunk length and 4 of chunk type. For 16:9 the unit is 40 pixels: 16 * 40 =
    // 640 and 9 * 40 = 360.
    const std::string png = read_whole(std::string(file.at("path").as_string()));
    EXPECT_EQ(static_cast<std::int64_t>(png.size()), file.at("bytes").as_int64());
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(big_endian(png, 16), 640u);
    EXPECT_EQ(big_endian(png, 20), 360u);
}

TEST_F(Simulator, VideoRequestsEndWithAClipAndRemixNeedsAVideo) {
    const auto video = finished(start_thread("[Tạo video · tỷ lệ 9:16]\nsóng biển"));
    ASSERT_THAT(video.at("media").as_array(), SizeIs(1));
    const auto& clip = video.at("media").as_array()[0];
    EXPECT_EQ(clip.at("mime"), "video/mp4");
    // An MP4 file opens with a four-byte box size, so the box type "ftyp" starts at offset 4.
    EXPECT_EQ(read_whole(std::string(clip.at("path").as_string())).substr(4, 4), "ftyp");

    // Without an attached video a remix still finishes, but with one text and no media.
    const auto remix =
        finished(start_thread("[Remix video · tỷ lệ 9:16 · tạo video mới]\nlàm lại"));
    EXPECT_THAT(remix.at("media").as_array(), SizeIs(0));
    EXPECT_THAT(remix.at("texts").as_array(), SizeIs(1));

    const json::object attachment{{"kind", "video"},
                                  {"filename", "mau.mp4"},
                                  {"mimeType", "video/mp4"},
                                  {"dataBase64", base64_of("abcd")}};
    const auto sent = call("POST", "/api/threads",
                           json::object{{"text", "[Remix video · tỷ lệ 9:16]\nlàm lại"},
                                        {"attachments", json::array{attachment}},
                                        {"nonce", "r"}});
    // Stops here on a refusal, since the next line needs the id from the reply.
    ASSERT_EQ(sent.status, 200) << sent.body;
    const auto with_video = finished(std::string(sent.json().at("id").as_string()));
    EXPECT_THAT(with_video.at("media").as_array(), SizeIs(1));
    // The log keeps a description of each attachment in place of its content. The size is that of
    // the decoded data: "abcd" travels as eight base64 characters and is logged as 4 bytes.
    const auto sends = logged("send");
    EXPECT_EQ(
        sends.back().at("attachments"),
        json::parse(R"([{"kind":"video","filename":"mau.mp4","mimeType":"video/mp4","bytes":4}])"));
}

// Queues three outcomes and starts three conversations, which take them in that order: two files
// with two texts, a text alone, and a run that never ends.
TEST_F(Simulator, ScriptedOutcomesShapeTheAnswer) {
    queue(json::array{
        json::object{
            {"files",
             json::array{
                 json::object{{"kind", "image"}, {"name", "a.png"}, {"bytes", 1000000}},
                 json::object{
                     {"kind", "image"}, {"name", "a.png"}, {"bytes", 1500000}, {"size_lie", 10}}}},
            {"texts", json::array{"một", "hai"}}},
        json::object{{"files", json::array{}}, {"texts", json::array{"Bạn đã đạt giới hạn"}}},
        json::object{{"never_finish", true}}});
    const auto files = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx"));
    const auto& media = files.at("media").as_array();
    ASSERT_THAT(media, SizeIs(2));
    // Both scripted files are called a.png and therefore share one path, yet the result lists them
    // as two entries with their own sizes. The second listed size is 1500000 + 10 = 1500010.
    EXPECT_EQ(media[0].at("path"), media[1].at("path"));
    EXPECT_EQ(media[0].at("bytes"), 1000000);
    EXPECT_EQ(media[1].at("bytes"), 1500010);
    // The path now holds the later file, whose listed size lies by 10 bytes.
    EXPECT_EQ(read_whole("/workspace/outputs/a.png").size(), 1500000u);
    EXPECT_EQ(files.at("texts"), json::parse(R"(["một","hai"])"));

    const auto text_only = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\ny"));
    EXPECT_THAT(text_only.at("media").as_array(), SizeIs(0));
    EXPECT_EQ(text_only.at("texts"), json::parse(R"(["Bạn đã đạt giới hạn"])"));

    const std::string endless = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nz");
    // 400 ms is twice the configured run time, so a status of "running" can only come from
    // never_finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "running");
    EXPECT_EQ(call("POST", "/api/threads/" + endless + "/cancel").status, 200);
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "idle");
    // The log entry also records that a run was in progress when the cancel arrived.
    const auto cancels = logged("cancel");
    ASSERT_THAT(cancels, SizeIs(1));
    EXPECT_EQ(cancels[0].at("thread").as_string(), endless);
    EXPECT_EQ(cancels[0].at("running"), true);
}

// A scripted delay holds back the start of a run, not the reply to the message: the send is
// accepted at once while the conversation keeps showing "idle".
TEST_F(Simulator, ADelayKeepsAContinuedConversationsOldStatus) {
    const std::string id = start_thread("xin chào");
    // The first run must be over before the outcome is queued, so that the scripted one goes to
    // the follow-up message.
    finished(id);
    queue(json::array{json::object{{"delay", 1.0}, {"never_finish", true}}});
    ASSERT_EQ(call("POST", "/api/threads/" + id + "/messages",
                   json::object{{"text", "tiếp"}, {"nonce", "t"}})
                  .status,
              200);
    // This has to be read within the one-second delay. Afterwards eventually polls until the new
    // run shows up.
    EXPECT_EQ(call("GET", "/api/threads/" + id).json().at("status"), "idle");
    EXPECT_TRUE(eventually(
        [&] { return call("GET", "/api/threads/" + id).json().at("status") == "running"; }));
}

// Faults are taken from the list in order, one for each new message. The nonce is what identifies
// a message: repeating n1 meets the same fault again and does not use up the next one.
TEST_F(Simulator, SendFaultsComeOnceEach) {
    configure({{"send_faults", json::array{"transport", "send_failed", "rejected", "no_id"}}});
    const json::object message{{"text", "[Tạo ảnh · tỷ lệ 1:1]\nx"}, {"nonce", "n1"}};
    // A dropped connection: no answer at all, and the browser's retry of it is dropped too.
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));

    // A fresh nonce makes this a new message, so it moves on to the second fault. Reusing n1 would
    // only repeat the dropped connection.
    json::object next = message;
    next["nonce"] = "n2";
    const auto failed = call("POST", "/api/threads", next);
    EXPECT_EQ(failed.status, 503);
    next["nonce"] = "n3";
    const auto rejected = call("POST", "/api/threads", next);
    EXPECT_EQ(rejected.status, 400);
    EXPECT_EQ(rejected.json().at("reason"), "rejected");
    EXPECT_EQ(rejected.json().at("error").at("kind"), "policy");
    next["nonce"] = "n4";
    const auto without_id = call("POST", "/api/threads", next);
    // The no_id fault accepts the message but leaves the id out of the reply, so the log shows it
    // as "ok" like the normal send after it.
    EXPECT_EQ(without_id.body, R"({"ok":true})");
    next["nonce"] = "n5";
    EXPECT_TRUE(call("POST", "/api/threads", next).json().as_object().contains("id"));

    std::vector<std::string> results;
    for (const auto& entry : logged("send"))
        results.emplace_back(entry.at("result").as_string());
    // Six requests leave five entries, because the two dropped attempts with nonce n1 are logged
    // once.
    EXPECT_THAT(results, ElementsAre("transport", "send_failed", "rejected", "ok", "ok"));
}

TEST_F(Simulator, RefusesMessagesOver16MiB) {
    // Base64 turns 3 bytes into 4 characters. 12 MiB + 1 byte is 12582913 bytes, which needs
    // 4194305 groups or 16777220 characters. That is 4 more than 16 MiB (16777216), so the
    // attachment alone passes the limit.
    const std::string data = base64_of(std::string((std::size_t{12} << 20) + 1, 'x'));
    const json::object attachment{{"kind", "image"},
                                  {"filename", "lon.png"},
                                  {"mimeType", "image/png"},
                                  {"dataBase64", data}};
    const auto reply = call("POST", "/api/threads",
                            json::object{{"text", "x"}, {"attachments", json::array{attachment}}});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.json().at("reason"), "too_large");

    // Data that is not base64 is refused with 400, distinct from the 413 for size.
    const json::object broken{{"kind", "image"},
                              {"filename", "hong.png"},
                              {"mimeType", "image/png"},
                              {"dataBase64", "***"}};
    EXPECT_EQ(call("POST", "/api/threads",
                   json::object{{"text", "x"}, {"attachments", json::array{broken}}})
                  .status,
              400);
}

// A run with an open approval stays "running" until a decision is accepted. The decisions below
// are sent in a fixed order, as each reply depends on what the earlier ones left behind.
TEST_F(Simulator, ApprovalsHoldTheRunUntilDecided) {
    queue(json::array{json::object{
        {"approvals",
         json::array{json::object{{"rev", 3}, {"options", json::array{"approve", "deny"}}}}}}});
    configure({{"decide_failures", 1}});
    const std::string id = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx");
    // 300 ms is past the 0.2 second run time, so it is the approval that keeps the run going.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("GET", "/api/threads/" + id).json().at("status"), "running");

    const auto pending = call("GET", "/api/approvals").json().as_array();
    ASSERT_THAT(pending, SizeIs(1));
    const std::string approval(pending[0].at("id").as_string());
    EXPECT_GT(pending[0].at("at").as_int64(), 0);
    // decide_failures is 1, so this decision fails with 500 although its rev is right, and the
    // approval stays open.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        500);
    // The failure is used up, and now rev 2 is compared with the approval's rev 3 and refused as
    // stale.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 2}})
            .status,
        409);
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        200);
    EXPECT_THAT(call("GET", "/api/approvals").json().as_array(), SizeIs(0));
    // Even a denial releases the run, which then ends with its image.
    EXPECT_THAT(finished(id).at("media").as_array(), SizeIs(1));

    std::vector<std::string> results;
    for (const auto& entry : logged("decide"))
        results.emplace_back(entry.at("result").as_string());
    EXPECT_THAT(results, ElementsAre("failed", "stale", "ok"));
    // A decided approval is gone, so deciding it again gives 404 and not a conflict.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        404);
}

// Raises an approval through the control API in a conversation that already exists, without a
// scripted outcome. Null values must reach the page as null: at(key) throws on a key that is
// absent, so the keys have to be there.
TEST_F(Simulator, ApprovalsCanBeRaisedInAConversationWithKeysLeftOut) {
    const std::string id = start_thread("xin chào");
    control(
        "approvals",
        json::object{
            {"account", account_},
            {"thread", id},
            {"approvals",
             json::array{json::object{
                 {"at", nullptr}, {"options", nullptr}, {"rev", nullptr}, {"label", nullptr}}}}});
    const auto pending = call("GET", "/api/approvals").json().as_array();
    ASSERT_THAT(pending, SizeIs(1));
    for (const char* key : {"at", "options", "rev", "label"})
        EXPECT_TRUE(pending[0].at(key).is_null()) << key;
}

// Quota is read in two steps: fetch a query string, then pass it to /api/quota. A string the
// server does not know gives 409.
TEST_F(Simulator, QuotaNeedsAQueryOfTheSubscriptionsPage) {
    EXPECT_EQ(call("GET", "/api/quota?query=bogus").status, 409);
    const auto query = call("GET", "/api/quota/query").json().at("query").as_string();
    const auto quota = call("GET", "/api/quota?query=" + std::string(query)).json().as_object();
    for (const char* key : {"pct", "resetsAt", "status", "tier", "subtitle", "label", "topupTotal",
                            "topupBalance", "topupLabel"}) {
        EXPECT_TRUE(quota.contains(key)) << key;
    }
    EXPECT_TRUE(quota.at("resetsAt").is_number());

    // Blocking the subscriptions page stops new query strings from being handed out, but the one
    // fetched earlier still works and shows the changed quota.
    configure({{"quota", json::object{{"pct", 100}, {"status", "EXHAUSTED"}}},
               {"subscriptions_blocked", true}});
    EXPECT_EQ(call("GET", "/api/quota/query").status, 403);
    EXPECT_EQ(call("GET", "/api/quota?query=" + std::string(query)).json().at("pct"), 100);
}

// Runs the list, edit, events and delete routes on two conversations. The steps build on each
// other, so their order matters.
TEST_F(Simulator, ConversationOperations) {
    const std::string first = start_thread("một");
    finished(first);
    const std::string second = start_thread("hai");
    finished(second);
    // The newest conversation leads the list until the first one is pinned below.
    EXPECT_EQ(call("GET", "/api/threads").json().as_array()[0].at("id").as_string(), second);

    // The title is stored without its surrounding spaces, and the pinned conversation moves ahead
    // of the newer one.
    EXPECT_EQ(call("PATCH", "/api/threads/" + first,
                   json::object{{"title", "  Tên mới  "}, {"pinned", true}, {"seen", true}})
                  .status,
              200);
    const auto list = call("GET", "/api/threads").json().as_array();
    EXPECT_EQ(list[0].at("id").as_string(), first);
    EXPECT_EQ(list[0].at("title"), "Tên mới");
    EXPECT_EQ(list[0].at("seen"), true);
    EXPECT_EQ(list[1].at("seen"), false);
    // A title of spaces alone is refused, and so is a field that cannot be edited, such as status.
    EXPECT_EQ(call("PATCH", "/api/threads/" + first, json::object{{"title", " "}}).status, 400);
    EXPECT_EQ(call("PATCH", "/api/threads/" + first, json::object{{"status", "idle"}}).status, 400);

    // One finished exchange makes two events, the user's message and the answer. The limit is
    // required: leaving it out gives 400.
    const auto events =
        call("GET", "/api/threads/" + first + "/events?limit=500").json().at("events").as_array();
    ASSERT_THAT(events, SizeIs(2));
    EXPECT_EQ(events[0].at("type"), "user");
    EXPECT_EQ(events[1].at("type"), "text");
    EXPECT_THAT(
        call("GET", "/api/threads/" + first + "/events?limit=1").json().at("events").as_array(),
        SizeIs(1));
    EXPECT_EQ(call("GET", "/api/threads/" + first + "/events").status, 400);

    // Deleting the user's turn takes the answer with it, hence two deleted ids. A second attempt
    // finds nothing and gives 404.
    const std::string user_turn(events[0].at("id").as_string());
    const auto deleted = call("DELETE", "/api/turns/" + user_turn).json();
    EXPECT_EQ(deleted.at("ok"), true);
    EXPECT_THAT(deleted.at("deleted").as_array(), SizeIs(2));
    EXPECT_EQ(call("DELETE", "/api/turns/" + user_turn).status, 404);

    EXPECT_EQ(call("DELETE", "/api/threads/" + second).status, 200);
    EXPECT_EQ(call("GET", "/api/threads/" + second).status, 404);
    EXPECT_EQ(call("POST", "/api/threads/" + second + "/cancel").status, 404);
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(1));
}

// Opens a drawn file, reads it in pieces through a numeric handle, then shows that neither the
// path nor the handle works for another account.
TEST_F(Simulator, FileHandlesBelongToTheirAccount) {
    const auto result = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx"));
    const std::string path(result.at("media").as_array()[0].at("path").as_string());
    const auto opened = call("POST", "/api/files/open", json::object{{"path", path}}).json();
    const std::string handle = std::to_string(opened.at("handle").as_int64());
    const auto size = opened.at("size").as_int64();

    const auto head = call("GET", "/api/files/" + handle + "?offset=0&length=10");
    EXPECT_EQ(head.body.size(), 10u);
    // Reading from exactly the end of the file gives an empty body, which lets a reader detect the
    // end. A negative offset is an error.
    EXPECT_EQ(
        call("GET", "/api/files/" + handle + "?offset=" + std::to_string(size) + "&length=10").body,
        "");
    EXPECT_EQ(call("GET", "/api/files/" + handle + "?offset=-1&length=10").status, 400);

    // Signing in through control returns the second account's session value without replacing the
    // one that call uses.
    const std::string stranger =
        std::string(control("sign-in", json::object{{"account", "khac"}}).at("value").as_string());
    // The other account gets 404, the same answer as for a handle that does not exist.
    EXPECT_EQ(call_as(stranger, "GET", "/api/files/" + handle + "?offset=0&length=10").status, 404);
    EXPECT_EQ(call_as(stranger, "POST", "/api/files/open", json::object{{"path", path}}).status,
              404);

    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 200);
    EXPECT_EQ(call("GET", "/api/files/" + handle + "?offset=0&length=10").status, 404);
    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 404);
    // Two closes were tried here, but only the one that succeeded is in the log.
    EXPECT_THAT(logged("open"), SizeIs(1));
    EXPECT_THAT(logged("close"), SizeIs(1));
}

// Restarts the server with one finished, one endless and one unfinished conversation, and expects
// the session, the list, the files and the pending work to carry on.
TEST_F(Simulator, StateSurvivesARestart) {
    const std::string done = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx");
    const auto before = finished(done);
    // The endless outcome goes to the first conversation started below. The other gets a run of
    // 0.6 seconds, three times the usual, leaving time for the restart to come before its end.
    queue(json::array{json::object{{"never_finish", true}}, json::object{{"run", 0.6}}});
    const std::string endless = start_thread("[Tạo ảnh · tỷ lệ 1:1]\ny");
    const std::string later = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nz");

    restart();

    EXPECT_EQ(call("GET", "/api/me").status, 200);
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(3));
    const auto again = call("GET", "/api/threads/" + done).json();
    EXPECT_EQ(again.at("media"), before.at("media"));
    const std::string path(before.at("media").as_array()[0].at("path").as_string());
    EXPECT_EQ(static_cast<std::int64_t>(read_whole(path).size()),
              before.at("media").as_array()[0].at("bytes").as_int64());
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "running");
    // The run is completed by the restarted server and still delivers its image.
    EXPECT_THAT(finished(later).at("media").as_array(), SizeIs(1));
}

// Each row holds an operation, a request body and a piece of text the error must contain, so the
// reply has to name what was wrong and not merely fail. The bodies are sent as raw text, and "an"
// already exists from SetUp.
TEST_F(Simulator, ControlApiRefusesInputThatDoesNotFit) {
    struct Case {
        const char* op;
        const char* body;
        const char* detail;
    };
    const Case cases[] = {
        {"nothing", "{}", "Không có thao tác"},
        {"account", R"({"login":"ok"})", "Thiếu tên"},
        {"account", R"({"name":"an","conversations":[]})", "Không đặt được"},
        {"account", R"({"name":"an","login":"maybe"})", "login"},
        {"account", R"({"name":"an","run_seconds":"x"})", "run_seconds"},
        {"account", R"({"name":"an","send_faults":["boom"]})", "boom"},
        {"outcomes", R"({"account":"an","outcomes":[{"files":[{"kind":"audio"}]}]})", "audio"},
        {"outcomes", R"({"account":"an","outcomes":[{"colour":1}]})", "colour"},
        {"approvals", R"({"account":"an","thread":"none","approvals":[]})", "none"},
    };
    const HttpClient raw(sim_->port());
    for (const Case& c : cases) {
        const auto reply = raw.post(std::string("/_sim/") + c.op, c.body);
        EXPECT_EQ(reply.status, 400) << c.op << " " << c.body;
        EXPECT_THAT(reply.body, HasSubstr(c.detail)) << c.op << " " << c.body;
    }
}

// The since value is exclusive: the entry with that seq is not returned again. A reader can
// therefore pass the last seq it saw and get just the newer entries, here the single send of
// "hai".
TEST_F(Simulator, RequestLogReadsFromAPoint) {
    start_thread("một");
    const auto all = control("log", json::object{}).at("entries").as_array();
    ASSERT_FALSE(all.empty());
    const auto last_seq = all.back().at("seq").as_int64();
    start_thread("hai");
    const auto newer = control("log", json::object{{"since", last_seq}}).at("entries").as_array();
    ASSERT_THAT(newer, SizeIs(1));
    EXPECT_EQ(newer[0].at("op"), "send");
    EXPECT_EQ(newer[0].at("text"), "hai");
}

}  // namespace
}  // namespace corvane::test
