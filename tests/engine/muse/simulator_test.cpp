/*
 * Checks the simulator's behaviour from outside: a test sets up an account through control calls,
 * sends the requests a page would send, and compares the answers and often the request log. The
 * fixture signs in and shortens runs to 0.2 seconds, so the fixed sleeps and polling in the tests
 * depend on that figure. Queued outcomes and faults are used up as requests arrive, which makes
 * the order of requests part of many tests. The writing tests build long Vietnamese requests and
 * check that the JSON in the answer follows their counts, names and scene numbers.
 */
#include "sim_fixture.hpp"
#include "support/engine_env.hpp"

#include <sodium.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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

// Puts the most significant byte first: 00 00 02 80 gives 2 * 256 + 128 = 640. Without the cast to
// unsigned char, a byte above 0x7F could be negative and its sign bits would overwrite the bytes
// already gathered. at() throws when fewer than four bytes are left.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

std::string base64_of(const std::string& bytes) {
    // The length from libsodium counts the closing zero as well: the four bytes of "abcd" need 8
    // characters, so the buffer holds 9 and is cut back to 8 at the end.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating zero
    return text;
}

// Starts each test signed in as "an" with runs of 0.2 seconds. Sleeps of 300 or 400 ms in the
// tests are chosen against this run time, so raising it would make a normal run look like one that
// is held up.
class Simulator : public SimulatorTest {
protected:
    void SetUp() override {
        sign_in("an");
        configure({{"run_seconds", 0.2}});
    }

    // Hands the outcomes to the signed-in account. Messages sent afterwards take them from the
    // front, one per message, so a test must send in the order in which it queued.
    void queue(json::array outcomes) const {
        control("outcomes", json::object{{"account", account_}, {"outcomes", outcomes}});
    }
};

TEST_F(Simulator, AnswersOnlyItsOwnHostNamesAndOrigins) {
    EXPECT_EQ(call("GET", "/thread/new").status, 200);
    const auto page = call("GET", "/thread/new");
    EXPECT_THAT(page.header("Content-Type").value_or(""), HasSubstr("text/html"));
    EXPECT_THAT(page.body, HasSubstr("/app.js"));

    // call() fixes the Host header, so the checks on host and origin go through a bare client
    // whose headers are chosen for each request.
    const HttpClient raw(sim_->port());
    EXPECT_EQ(
        raw.get("/thread/new", {{"Host", "evil.example:" + std::to_string(sim_->port())}}).status,
        403);
    // The port belongs to the origin, so the simulator's own origin has to be put together at run
    // time.
    const std::string own = "http://muse.localhost:" + std::to_string(sim_->port());
    const auto from_page =
        raw.post("/api/login", R"({"account":"an"})",
                 {{"Host", "muse.localhost:" + std::to_string(sim_->port())}, {"Origin", own}});
    EXPECT_EQ(from_page.status, 200);
    EXPECT_THAT(from_page.header("Set-Cookie").value_or(""), HasSubstr("HttpOnly"));
    // The Host is right here and just the Origin differs, which shows that the origin is checked
    // separately from the host name.
    const auto foreign = raw.post("/api/login", R"({"account":"an"})",
                                  {{"Host", "muse.localhost:" + std::to_string(sim_->port())},
                                   {"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(Simulator, LoginStatesDecideWhatThePageMayDo) {
    struct Case {
        const char* login;
        int me;
        int machine;
        int probe;
    };
    // An expired session can still ask who it is but gets 401 for the machine and the session
    // probe; a logged-out one gets 401 for all three.
    for (const Case& c : {Case{"ok", 200, 200, 200}, Case{"expired", 200, 401, 401},
                          Case{"logged_out", 401, 401, 401}}) {
        // The login state is set after signing in, so a cookie is sent in every round and a 401
        // comes from the state. The request after the loop covers the missing cookie.
        sign_in("an");
        configure({{"login", c.login}});
        EXPECT_EQ(call("GET", "/api/me").status, c.me) << c.login;
        EXPECT_EQ(call("GET", "/api/machine").status, c.machine) << c.login;
        EXPECT_EQ(call("GET", "/api/auth/session").status, c.probe) << c.login;
    }
    EXPECT_EQ(call_as("", "GET", "/api/me").status, 401);
}

TEST_F(Simulator, SleepingMachineWakesAfterItsDelayOrNever) {
    configure({{"vm", "asleep"}, {"wake_after", 0.3}});
    // The session probe reports the sleeping machine without waking it. The machine request is
    // what starts the wake-up, so the 0.3 seconds count from there, and the sleep of 400 ms leaves
    // 100 ms to spare.
    EXPECT_EQ(call("GET", "/api/auth/session").json().at("vm"), "asleep");
    EXPECT_EQ(call("GET", "/api/machine").json().at("vm"), "starting");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(call("GET", "/api/auth/session").json().at("vm"), "ready");

    // A null delay means the machine stays at "starting" however long the page waits.
    configure({{"vm", "asleep"}, {"wake_after", nullptr}});
    call("GET", "/api/machine");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call("GET", "/api/machine").json().at("vm"), "starting");

    configure({{"auth_http", 503}});
    EXPECT_EQ(call("GET", "/api/auth/session").status, 503);
    // The three entries are the two probes that succeeded and the one answered with 503, so a
    // failing probe is logged too while the machine requests are not counted under this kind.
    EXPECT_THAT(logged("auth"), SizeIs(3));
}

TEST_F(Simulator, ImageRequestEndsWithADrawnPng) {
    // The bracketed first line carries the kind and ratio of the picture, and the title is taken
    // from the line after it.
    const std::string id = start_thread("[Tạo ảnh · tỷ lệ 16:9]\nmột con mèo");
    const auto list = call("GET", "/api/threads").json().as_array();
    ASSERT_THAT(list, SizeIs(1));
    // This look has to come within the 0.2 seconds of the run, or the status would have moved on.
    EXPECT_EQ(list[0].at("status"), "running");
    EXPECT_EQ(list[0].at("title"), "một con mèo");

    const auto result = finished(id);
    ASSERT_THAT(result.at("media").as_array(), SizeIs(1));
    const auto& file = result.at("media").as_array()[0].as_object();
    EXPECT_EQ(file.at("kind"), "image");
    EXPECT_EQ(file.at("mime"), "image/png");
    EXPECT_THAT(result.at("texts").as_array(), SizeIs(1));

    const std::string png = read_whole(std::string(file.at("path").as_string()));
    EXPECT_EQ(static_cast<std::int64_t>(png.size()), file.at("bytes").as_int64());
    // A PNG file starts with a byte outside ASCII followed by the letters PNG, hence the offset of
    // 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // In a PNG the width stands at byte 16 and the height at byte 20, after 8 bytes of signature
    // and the 4-byte length and 4-byte type of the first chunk. 640 by 360 is the 16:9 that was
    // asked for.
    EXPECT_EQ(big_endian(png, 16), 640u);
    EXPECT_EQ(big_endian(png, 20), 360u);
}

TEST_F(Simulator, VideoRequestsEndWithAClipAndRemixNeedsAVideo) {
    const auto video = finished(start_thread("[Tạo video · tỷ lệ 9:16]\nsóng biển"));
    ASSERT_THAT(video.at("media").as_array(), SizeIs(1));
    const auto& clip = video.at("media").as_array()[0];
    EXPECT_EQ(clip.at("mime"), "video/mp4");
    // An MP4 file opens with a four-byte box size, so the type "ftyp" is found at offset 4.
    EXPECT_EQ(read_whole(std::string(clip.at("path").as_string())).substr(4, 4), "ftyp");

    // With no video attached, the remix still finishes normally but answers with a text and no
    // media.
    const auto remix =
        finished(start_thread("[Remix video · tỷ lệ 9:16 · tạo video mới]\nlàm lại"));
    EXPECT_THAT(remix.at("media").as_array(), SizeIs(0));
    EXPECT_THAT(remix.at("texts").as_array(), SizeIs(1));

    const json::object attachment{{"kind", "video"},
                                  {"filename", "mau.mp4"},
                                  {"mimeType", "video/mp4"},
                                  {"dataBase64", base64_of("abcd")}};
    // start_thread() sends no attachments, so this message is posted by hand, with a nonce of its
    // own.
    const auto sent = call("POST", "/api/threads",
                           json::object{{"text", "[Remix video · tỷ lệ 9:16]\nlàm lại"},
                                        {"attachments", json::array{attachment}},
                                        {"nonce", "r"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const auto with_video = finished(std::string(sent.json().at("id").as_string()));
    EXPECT_THAT(with_video.at("media").as_array(), SizeIs(1));
    const auto sends = logged("send");
    // The log keeps the decoded size of an attachment in place of its data: "abcd" is logged as 4
    // bytes, although its base64 form has 8 characters.
    EXPECT_EQ(
        sends.back().at("attachments"),
        json::parse(R"([{"kind":"video","filename":"mau.mp4","mimeType":"video/mp4","bytes":4}])"));
}

TEST_F(Simulator, ScriptedOutcomesShapeTheAnswer) {
    // The three outcomes are meant for the three messages below, in this order. Both files of the
    // first one have the same name, which makes them share a path, and size_lie is added to the
    // size that is listed but not to the real one.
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
    EXPECT_EQ(media[0].at("path"), media[1].at("path"));
    EXPECT_EQ(media[0].at("bytes"), 1000000);
    // 1500000 real bytes plus the lie of 10.
    EXPECT_EQ(media[1].at("bytes"), 1500010);
    // The path now holds the later file, whose listed size lies by 10 bytes.
    EXPECT_EQ(read_whole("/workspace/outputs/a.png").size(), 1500000u);
    EXPECT_EQ(files.at("texts"), json::parse(R"(["một","hai"])"));

    // An empty file list is an answer in itself: the request asks for a picture and gets none. An
    // outcome that leaves the list out altogether still produces the picture, as the approvals
    // test relies on.
    const auto text_only = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\ny"));
    EXPECT_THAT(text_only.at("media").as_array(), SizeIs(0));
    EXPECT_EQ(text_only.at("texts"), json::parse(R"(["Bạn đã đạt giới hạn"])"));

    const std::string endless = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nz");
    // Twice the normal run time, so a conversation still running here is held by never_finish and
    // not merely slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "running");
    EXPECT_EQ(call("POST", "/api/threads/" + endless + "/cancel").status, 200);
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "idle");
    const auto cancels = logged("cancel");
    ASSERT_THAT(cancels, SizeIs(1));
    EXPECT_EQ(cancels[0].at("thread").as_string(), endless);
    // The log records whether the conversation was running when the cancel arrived, which tells a
    // real stop from a cancel that came too late.
    EXPECT_EQ(cancels[0].at("running"), true);
}

TEST_F(Simulator, ADelayKeepsAContinuedConversationsOldStatus) {
    const std::string id = start_thread("xin chào");
    // The first run must be over before the next outcome is queued, so that the status seen during
    // the delay is "idle" and the outcome goes to the second message.
    finished(id);
    // The delay of one second leaves time to see the old status after the message was accepted.
    // never_finish then keeps the conversation running, so the polling below cannot miss a short
    // run.
    queue(json::array{json::object{{"delay", 1.0}, {"never_finish", true}}});
    ASSERT_EQ(call("POST", "/api/threads/" + id + "/messages",
                   json::object{{"text", "tiếp"}, {"nonce", "t"}})
                  .status,
              200);
    EXPECT_EQ(call("GET", "/api/threads/" + id).json().at("status"), "idle");
    EXPECT_TRUE(eventually(
        [&] { return call("GET", "/api/threads/" + id).json().at("status") == "running"; }));
}

TEST_F(Simulator, SendFaultsComeOnceEach) {
    // Faults are taken from the front, one for each new message. A message is told apart by its
    // nonce, which is why every step after the first changes it.
    configure({{"send_faults", json::array{"transport", "send_failed", "rejected", "no_id"}}});
    const json::object message{{"text", "[Tạo ảnh · tỷ lệ 1:1]\nx"}, {"nonce", "n1"}};
    // A dropped connection: no answer at all, and the browser's retry of it is dropped too.
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));

    // The repeated "n1" did not use up a fault: the message with "n2" meets "send_failed", the
    // second in the list.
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
    // The message is accepted here and just the id is left out of the answer, so the log shows it
    // as "ok".
    const auto without_id = call("POST", "/api/threads", next);
    EXPECT_EQ(without_id.body, R"({"ok":true})");
    next["nonce"] = "n5";
    // The list of faults is used up, so sending works normally again.
    EXPECT_TRUE(call("POST", "/api/threads", next).json().as_object().contains("id"));

    std::vector<std::string> results;
    for (const auto& entry : logged("send"))
        results.emplace_back(entry.at("result").as_string());
    // Six requests give five entries, because the dropped retry of "n1" is not logged again. The
    // fourth entry is the answer without an id, the fifth the undisturbed message.
    EXPECT_THAT(results, ElementsAre("transport", "send_failed", "rejected", "ok", "ok"));
}

TEST_F(Simulator, AcceptedMessagesMayLoseTheirAnswer) {
    // These three faults strike after the message has been taken. The page cannot tell from the
    // answer that its message arrived, so the tests below look at the conversation list and the
    // log.
    configure({{"send_faults", json::array{"accepted_cut", "accepted_empty", "accepted_drop"}}});
    json::object message{{"text", "một"}, {"nonce", "a1"}};
    const auto cut = call("POST", "/api/threads", message);
    // The status is 200 even though the body breaks off before its closing brace, so the status
    // alone does not prove a complete answer.
    EXPECT_EQ(cut.status, 200);
    EXPECT_TRUE(cut.body.starts_with(R"({"ok":true,"id":")")) << cut.body;
    EXPECT_FALSE(cut.body.ends_with("}")) << cut.body;
    message["nonce"] = "a2";
    const auto empty = call("POST", "/api/threads", message);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    message["nonce"] = "a3";
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));
    // The browser's retry of the dropped request is dropped too: Muse has the message once.
    EXPECT_ANY_THROW(call("POST", "/api/threads", message));

    // Muse took all three.
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(3));
    // The log keeps two facts apart: `result` says what became of the message, "ok" for all three,
    // and `answer` names what was done to the reply. Four requests leave three entries, since the
    // retry of "a3" adds none.
    std::vector<std::string> answers;
    for (const auto& entry : logged("send")) {
        EXPECT_EQ(entry.at("result"), "ok");
        answers.emplace_back(entry.at("answer").as_string());
    }
    EXPECT_THAT(answers, ElementsAre("accepted_cut", "accepted_empty", "accepted_drop"));
}

TEST_F(Simulator, ASessionEndingAsTheMessageArrivesRefusesIt) {
    // The fault refuses the message and also changes the account's login state. That change
    // outlasts the request, and /api/me can still report it because an expired session may ask who
    // it is.
    configure({{"send_faults", json::array{"expired"}}});
    const auto refused =
        call("POST", "/api/threads", json::object{{"text", "một"}, {"nonce", "e1"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(call("GET", "/api/me").json().at("login"), "expired");
    EXPECT_EQ(logged("send").at(0).at("result"), "expired");
}

TEST_F(Simulator, APageFaultLastsUntilThePageIsLoadedAgain) {
    // Each load of the page hands out a muse_load cookie. The page is loaded before the fault is
    // set, so there is an old load for the fault to strike.
    const auto first = call("GET", "/thread/new");
    const std::string load = first.header("Set-Cookie").value_or("");
    ASSERT_TRUE(load.starts_with("muse_load=")) << load;
    // A browser sends back just the name and value, so everything from the first semicolon on is
    // cut off.
    const std::string old_load = load.substr(0, load.find(';'));
    configure({{"page_send_fault", "send_failed"}});

    // call() sends the session cookie alone. This helper adds the load cookie, which lets the test
    // act as two pages of the same session.
    const auto send_from = [&](const std::string& load_cookie, const std::string& nonce) {
        HttpClient::Headers headers = {{"Host", "muse.localhost:" + std::to_string(sim_->port())},
                                       {"Cookie", "muse_sid=" + cookie_ + "; " + load_cookie}};
        return HttpClient(sim_->port())
            .post("/api/threads", R"({"text":"x","nonce":")" + nonce + R"("})", headers)
            .status;
    };
    // Every send of the old page fails, not just the next one.
    EXPECT_EQ(send_from(old_load, "p1"), 503);
    EXPECT_EQ(send_from(old_load, "p2"), 503);
    const auto again = call("GET", "/thread/new").header("Set-Cookie").value_or("");
    const std::string new_load = again.substr(0, again.find(';'));
    EXPECT_NE(new_load, old_load);
    EXPECT_EQ(send_from(new_load, "p3"), 200);
    // Loading the page again frees the new load alone; a tab still showing the old one keeps
    // failing.
    EXPECT_EQ(send_from(old_load, "p4"), 503);

    std::vector<std::int64_t> loads;
    for (const auto& entry : logged("page"))
        loads.push_back(entry.at("load").as_int64());
    ASSERT_THAT(loads, SizeIs(2));
    // Load numbers grow, so log entries can be put in the order in which the pages were loaded.
    EXPECT_LT(loads[0], loads[1]);
}

TEST_F(Simulator, TheLoginPageLivesOnAHostOfItsOwn) {
    const std::string port = std::to_string(sim_->port());
    const std::string login_origin = "http://login.localhost:" + port;
    // Without a session the page request is sent to the login host, with the wanted path
    // percent-encoded in `next`: "/thread/abc" becomes "%2Fthread%2Fabc". Asking the service host
    // for /login gives the same redirect with the new-conversation page as the target.
    const auto away = call_as("", "GET", "/thread/abc");
    EXPECT_EQ(away.status, 302);
    EXPECT_EQ(away.header("Location"), login_origin + "/login?next=%2Fthread%2Fabc");
    EXPECT_EQ(call("GET", "/login").header("Location"),
              login_origin + "/login?next=%2Fthread%2Fnew");

    const HttpClient raw(sim_->port());
    const HttpClient::Headers on_login = {{"Host", "login.localhost:" + port},
                                          {"Origin", login_origin}};
    const auto page = raw.get("/login?next=%2Fthread%2Fabc", on_login);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("/app.js"));
    // The login host does not serve conversation pages, so it redirects this one.
    EXPECT_EQ(raw.get("/thread/new", on_login).status, 302);

    struct Case {
        const char* next;
        const char* lands;
    };
    // Just a path on the service itself is kept as the landing place. "//evil.example" begins with
    // a slash, yet browsers read it as another host, so it falls back to /thread/new like the full
    // address does.
    for (const Case& c : {Case{"/thread/abc", "/thread/abc"}, Case{"//evil.example", "/thread/new"},
                          Case{"http://evil.example/", "/thread/new"}}) {
        const auto login = raw.post(
            "/api/login", json::serialize(json::object{{"account", "binh"}, {"next", c.next}}),
            on_login);
        ASSERT_EQ(login.status, 200) << login.body;
        // The login host hands over a ticket instead of setting a session cookie. The cookie is
        // set by the callback on the service host, the host that later requests go to.
        EXPECT_TRUE(login.header("Set-Cookie") == std::nullopt) << c.next;
        const std::string next(login.json().at("next").as_string());
        const std::string prefix = "http://muse.localhost:" + port + "/auth/callback?ticket=";
        ASSERT_TRUE(next.starts_with(prefix)) << next;

        const HttpClient::Headers on_service = {{"Host", "muse.localhost:" + port}};
        // Cuts the scheme, host and port off the address, because the client is already tied to
        // the port and takes a path.
        const std::string callback = next.substr(next.find("/auth/"));
        const auto back = raw.get(callback, on_service);
        EXPECT_EQ(back.status, 302);
        EXPECT_EQ(back.header("Location"), c.lands) << c.next;
        const std::string session = back.header("Set-Cookie").value_or("");
        ASSERT_TRUE(session.starts_with("muse_sid=")) << session;
        // "muse_sid=" is 9 characters long, so the session id runs from there to the first
        // semicolon. In "muse_sid=abc; Path=/" the semicolon is at 12, and 12 - 9 = 3 characters
        // are taken.
        EXPECT_EQ(call_as(session.substr(9, session.find(';') - 9), "GET", "/api/me")
                      .json()
                      .at("account"),
                  "binh");
        // A ticket works once.
        EXPECT_EQ(raw.get(callback, on_service).status, 400);
    }
}

TEST_F(Simulator, PagesAreToldToGoElsewhereAtTheirNextLookAtTheMachine) {
    // The instruction is handed out once: the first look at the machine gets it in place of the
    // usual answer, the second gets the machine's state again.
    control("navigate", json::object{{"account", account_}, {"to", "login"}});
    EXPECT_EQ(call("GET", "/api/machine").json(), json::parse(R"({"navigate":"/login"})"));
    EXPECT_EQ(call("GET", "/api/machine").json().at("vm"), "ready");
    // Also a page whose session is over hears it.
    configure({{"login", "expired"}});
    control("navigate", json::object{{"account", account_}, {"to", "start"}});
    EXPECT_EQ(call("GET", "/api/machine").json(), json::parse(R"({"navigate":"/thread/new"})"));
    // The instruction is used up, so the expired session now meets its ordinary refusal. Had the
    // login check come first, the page would have got this 401 at once.
    EXPECT_EQ(call("GET", "/api/machine").status, 401);
}

TEST_F(Simulator, ListsAndConversationsFailLagAndHideAsTold) {
    const std::string first = start_thread("một");
    const std::string second = start_thread("hai");
    // The number counts down with each list request, so two fail and the third succeeds.
    configure({{"list_failures", 2}});
    EXPECT_EQ(call("GET", "/api/threads").status, 503);
    EXPECT_EQ(call("GET", "/api/threads").status, 503);
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(2));

    EXPECT_EQ(
        control("conversation",
                json::object{
                    {"account", account_}, {"thread", first}, {"hidden", true}, {"failures", 2}}),
        json::parse(R"({"hidden":true,"failures":2})"));
    // The conversation and its events draw on the same count of two failures: one is used by each
    // request, and the third request goes through.
    EXPECT_EQ(call("GET", "/api/threads/" + first).status, 503);
    EXPECT_EQ(call("GET", "/api/threads/" + first + "/events?limit=5").status, 503);
    EXPECT_EQ(call("GET", "/api/threads/" + first).status, 200);
    // Hiding takes a conversation out of the list while it can still be opened by its id, as the
    // request just above shows.
    const auto shown = call("GET", "/api/threads").json().as_array();
    ASSERT_THAT(shown, SizeIs(1));
    EXPECT_EQ(shown[0].at("id").as_string(), second);
    control("conversation",
            json::object{{"account", account_}, {"thread", first}, {"hidden", false}});

    configure({{"list_limit", 1}});
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(1));
    // Null lifts the limit; left at 1, it could keep a conversation out of the list for a reason
    // other than the lag.
    configure({{"list_limit", nullptr}, {"list_lag", 0.5}});
    const std::string late = start_thread("ba");
    // The lag delays just the list: the new conversation opens by id at once and shows up among
    // the others half a second later. The first look must therefore follow the sending closely.
    const auto listed = [&] {
        const json::value list = call("GET", "/api/threads").json();
        for (const auto& entry : list.as_array()) {
            if (entry.at("id").as_string() == late) return true;
        }
        return false;
    };
    EXPECT_FALSE(listed());
    EXPECT_EQ(call("GET", "/api/threads/" + late).status, 200);
    EXPECT_TRUE(eventually(listed));
}

TEST_F(Simulator, FileFaultsTakeTheirTurnsByOperation) {
    const auto result = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx"));
    const std::string path(result.at("media").as_array()[0].at("path").as_string());
    // The reference copy is read before the faults are set, because read_whole() itself reads a
    // piece and closes a handle and would use some of them up.
    const std::string whole = read_whole(path);
    ASSERT_GT(whole.size(), 1000u);
    // Pieces and closes each take the next fault that concerns them. For the pieces these are, in
    // order, one undisturbed piece, one of 50 bytes instead of 100, one of 200 bytes, and an
    // error.
    configure({{"file_faults",
                json::array{"close_error", "piece", "short_piece", "long_piece", "slice_error"}}});
    const auto opened = call("POST", "/api/files/open", json::object{{"path", path}}).json();
    const std::string handle = std::to_string(opened.at("handle").as_int64());
    const auto piece = [&](int offset) {
        return call("GET",
                    "/api/files/" + handle + "?offset=" + std::to_string(offset) + "&length=100");
    };
    // A close fault at the front holds back nothing but a close.
    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 500);
    EXPECT_EQ(piece(0).body, whole.substr(0, 100));
    EXPECT_EQ(piece(100).body, whole.substr(100, 50));
    EXPECT_EQ(piece(200).body, whole.substr(200, 200));
    // The error is used up by this request, so asking again for the same offset gives the right
    // bytes.
    EXPECT_EQ(piece(300).status, 500);
    EXPECT_EQ(piece(300).body, whole.substr(300, 100));
    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 200);

    std::vector<std::string> closes;
    for (const auto& entry : logged("close"))
        closes.emplace_back(entry.at("result").as_string());
    // read_whole's own close, then the two of this test.
    EXPECT_THAT(closes, ElementsAre("ok", "failed", "ok"));
}

TEST_F(Simulator, QuotaComesLateAndMovesWithUse) {
    // With quota_after at 2, two questions get 409 before the third is answered. Each message then
    // adds 40 to the percentage: 35, then 75, and then 115, which is held at 100.
    configure({{"quota_after", 2}, {"quota_step", 40}});
    const std::string query(call("GET", "/api/quota/query").json().at("query").as_string());
    EXPECT_EQ(call("GET", "/api/quota?query=" + query).status, 409);
    EXPECT_EQ(call("GET", "/api/quota?query=" + query).status, 409);
    // The same query string stays good after the refusals and through all later questions, so the
    // page need not fetch a new one to try again.
    EXPECT_EQ(call("GET", "/api/quota?query=" + query).json().at("pct"), 35);
    start_thread("một");
    const auto used = call("GET", "/api/quota?query=" + query).json();
    EXPECT_EQ(used.at("pct"), 75);
    EXPECT_EQ(used.at("label"), "Đã dùng 75%");
    start_thread("hai");
    EXPECT_EQ(call("GET", "/api/quota?query=" + query).json().at("pct"), 100);
}

TEST_F(Simulator, AMachineGoingToSleepStopsItsWork) {
    // A run that cannot finish by itself makes sure that the "idle" seen below comes from the
    // machine going to sleep.
    queue(json::array{json::object{{"never_finish", true}}});
    const std::string id = start_thread("[Tạo video · tỷ lệ 9:16]\nsóng");
    EXPECT_EQ(call("GET", "/api/threads/" + id).json().at("status"), "running");
    configure({{"vm", "asleep"}});
    // The conversation can be read while the machine sleeps. It has ended with no media and with a
    // text saying that the work was stopped.
    const auto result = call("GET", "/api/threads/" + id).json();
    EXPECT_EQ(result.at("status"), "idle");
    EXPECT_THAT(result.at("media").as_array(), SizeIs(0));
    EXPECT_EQ(result.at("texts"), json::parse(R"(["Máy Muse đã ngủ nên việc đang làm đã dừng."])"));
}

TEST_F(Simulator, RulesAnswerWhatTheyFindAfterTheQueue) {
    // Rules are tried in their order after the queue is empty. The first ignores case, and a text
    // with "con mèo" fits both of them, so the answer shows which source won.
    control("rules", json::parse(R"({"account": "an", "rules": [
                {"pattern": "(?i)CON mèo", "outcome": {"texts": ["meo"], "files": []}},
                {"pattern": "mèo|chó", "outcome": {"files": [{"kind": "video"}]}}]})"));
    queue(json::array{json::object{{"texts", json::array{"từ hàng chờ"}}}});
    // The queued outcome wins although both rules fit this text. It is then used up, so the next
    // message falls through to the first rule.
    EXPECT_EQ(finished(start_thread("con mèo")).at("texts"), json::parse(R"(["từ hàng chờ"])"));
    EXPECT_EQ(finished(start_thread("CON mèo")).at("texts"), json::parse(R"(["meo"])"));
    const auto dog = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nchó"));
    // The request asks for a picture, but the rule names a video, and the rule's files win.
    ASSERT_THAT(dog.at("media").as_array(), SizeIs(1));
    EXPECT_EQ(dog.at("media").as_array()[0].at("kind"), "video");
    // Texts the rule leaves unset follow the request.
    EXPECT_EQ(dog.at("texts"), json::parse(R"(["Đây là ảnh theo yêu cầu của bạn."])"));
    // No rule fits "chim", so the request itself decides and a picture comes out.
    const auto plain = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nchim"));
    EXPECT_EQ(plain.at("media").as_array()[0].at("kind"), "image");
    // Setting an empty list removes the rules; the answer gives the number now in force.
    EXPECT_EQ(control("rules", json::object{{"account", "an"}, {"rules", json::array{}}}),
              json::parse(R"({"rules":0})"));
}

// A writing request as the writer words it: its opening lines, its rules, and the JSON
// example of the answer it wants.
std::string writing_request(const std::string& opening, const std::string& example) {
    // The saved character to be used is "Hoa". "Lan" appears as well, but inside a sample
    // sentence, so a reader of these rules must not simply take the first or last quoted name.
    return opening +
           "\n\nQUY TẮC VIẾT PROMPT (rất quan trọng):\n- Nhân vật xuất hiện ở nhiều cảnh: LẶP LẠI "
           "NGUYÊN VĂN cùng một câu mô tả.\n- Nhân vật có sẵn (app sẽ tự gửi kèm ảnh khi prompt "
           "nhắc ĐÚNG TÊN): \"Hoa\" (tóc ngắn). Khi nhân vật này xuất hiện, viết đúng tên đó "
           "trong prompt (vd: \"Lan mặc áo dài trắng…\"), không đổi tên.\n\nCHỈ trả về JSON hợp "
           "lệ đặt trong khối ```json, không giải thích gì thêm, đúng mẫu:\n```json\n" +
           example +
           "\n```\nĐây là yêu cầu VIẾT CHỮ: không tạo ảnh, không tạo video, không hỏi lại.";
}

// The JSON of an answer fenced in a ```json block.
json::object fenced_json(const json::value& texts) {
    // The expectation records a wrong count and goes on, while at(0) throws if there is no text to
    // read.
    EXPECT_THAT(texts.as_array(), SizeIs(1));
    const std::string text(texts.as_array().at(0).as_string());
    EXPECT_TRUE(text.starts_with("```json\n") && text.ends_with("\n```")) << text;
    // The opening fence with its line break is 8 characters and the closing one 4, which makes the
    // 12 taken off the length. For a fenced "{}" the text has 14 characters, and substr(8, 2)
    // gives the braces.
    return json::parse(text.substr(8, text.size() - 12)).as_object();
}

TEST_F(Simulator, WritingRequestsGetJsonOfTheShapeTheyAskFor) {
    const auto answer = [&](const std::string& text) {
        return fenced_json(finished(start_thread(text)).at("texts"));
    };

    // The number of prompts comes from the "3 prompt" in the opening, not from the example, which
    // shows a single one. The idea given at the end of the opening has to turn up in each of them.
    const auto prompts = answer(writing_request(
        "Bạn là chuyên gia viết prompt cho AI tạo ảnh, tỷ lệ 9:16 dọc.\nHãy viết 3 prompt KHÁC "
        "NHAU cho ý tưởng dưới đây — mỗi prompt một biến thể rõ rệt.\n\nÝ tưởng / sản phẩm: "
        "cà phê sữa đá",
        R"js({"prompts": [{"title": "tên ngắn của biến thể", "prompt": "…"}]})js"));
    ASSERT_THAT(prompts.at("prompts").as_array(), SizeIs(3));
    for (const auto& entry : prompts.at("prompts").as_array()) {
        const std::string prompt(entry.at("prompt").as_string());
        EXPECT_THAT(prompt, HasSubstr("cà phê sữa đá"));
        // A saved character is named exactly, so the program attaches its pictures.
        EXPECT_THAT(prompt, HasSubstr("Hoa"));
        // Each prompt must stay on one line.
        EXPECT_EQ(prompt.find('\n'), std::string::npos);
        EXPECT_FALSE(entry.at("title").as_string().empty());
    }

    // Here the count is "4 cảnh". The opening asks for spoken lines, so the dialogue of every
    // scene must be filled, unlike in the batch further down.
    const auto script = answer(writing_request(
        "Bạn là biên kịch video ngắn cho TikTok và chuyên gia viết prompt cho AI tạo video.\nHãy "
        "viết kịch bản 4 cảnh, mỗi cảnh là MỘT clip độc lập dài 8–10 giây, tỷ lệ 9:16 dọc.\nCảnh "
        "1 phải có hook. Có lời thoại tiếng Việt ngắn, tự nhiên.\n\nÝ tưởng / sản phẩm: giày chạy",
        R"js({"title": "tên kịch bản", "hook": "câu hook", "scenes": [{"scene": 1, "visual": "hình ảnh/hành động trong cảnh", "camera": "góc máy, chuyển động", "dialogue": "lời thoại (để trống nếu không có)", "prompt": "prompt đầy đủ cho AI tạo video cảnh này"}], "caption": "caption đăng bài", "hashtags": ["#..."]})js"));
    for (const char* key : {"title", "hook", "caption"})
        EXPECT_FALSE(script.at(key).as_string().empty()) << key;
    EXPECT_FALSE(script.at("hashtags").as_array().empty());
    const auto& scenes = script.at("scenes").as_array();
    ASSERT_THAT(scenes, SizeIs(4));
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        // Scenes are numbered from 1, so index 0 carries scene 1.
        EXPECT_EQ(scenes[i].at("scene"), static_cast<std::int64_t>(i + 1));
        for (const char* key : {"visual", "camera", "dialogue", "prompt"})
            EXPECT_FALSE(scenes[i].at(key).as_string().empty()) << key;
    }

    // The count is worded as "6 clip" this time, and this opening already holds a demand for JSON
    // of its own before writing_request() adds the usual one. The answer must cope with both.
    const auto outline = answer(writing_request(
        "Bạn là biên kịch phim ngắn chuyên nghiệp. Phim sẽ được AI tạo thành 6 clip, mỗi clip "
        "8–10 giây (tổng ~0.9 phút), tỷ lệ 16:9 ngang, rồi ghép lại.\nBƯỚC NÀY CHỈ VIẾT DÀN Ý + "
        "HỒ SƠ NHÂN VẬT / BỐI CẢNH (chưa viết prompt).\n\nÝ tưởng: chuyến tàu cuối\n\nCHỈ trả "
        "về JSON hợp lệ trong khối ```json, không giải thích, đúng mẫu (đủ 6 cảnh):",
        R"js({"title": "tên phim", "logline": "1 câu tóm tắt", "question": "câu hỏi kịch tính chính", "theme": "thông điệp", "ending_line": "câu kết đắt", "style": "1 câu phong cách hình ảnh chung cho cả phim", "characters": [{"name": "tên", "role": "vai trò", "want": "muốn gì", "need": "cần gì", "flaw": "điểm yếu", "look": "mô tả ngoại hình + trang phục cố định", "voice": "giọng nói"}], "locations": [{"name": "tên bối cảnh", "look": "mô tả cố định"}], "scenes": [{"scene": 1, "act": 1, "beat": "nhịp", "location": "tên bối cảnh", "characters": ["tên"], "turn": "NHƯNG… / VẬY NÊN…", "summary": "chuyện xảy ra trong cảnh, 1–2 câu"}]})js"));
    // The first character takes the name of the saved one from the rules, not the placeholder in
    // the example.
    EXPECT_EQ(outline.at("characters").as_array().at(0).at("name"), "Hoa");
    EXPECT_FALSE(outline.at("locations").as_array().empty());
    const auto& outline_scenes = outline.at("scenes").as_array();
    ASSERT_THAT(outline_scenes, SizeIs(6));
    EXPECT_THAT(std::string(outline_scenes[0].at("summary").as_string()),
                HasSubstr("chuyến tàu cuối"));
    // The last of the six scenes belongs to act 3, so the act is worked out and not copied from
    // the example's 1.
    EXPECT_EQ(outline_scenes[5].at("act"), 3);

    // This request holds the whole outline but wants prompts for scenes 3 and 2 alone. They must
    // come back in the order asked for, neither sorted nor numbered from 1.
    const auto batch = answer(writing_request(
        "Bạn là đạo diễn kiêm chuyên gia viết prompt cho AI tạo video. Đây là phim \"Tàu đêm\" — "
        "Hoa đuổi kịp chuyến tàu.\nPhong cách chung: phim nhựa màu ấm Tỷ lệ 16:9 ngang.\n\nNHÂN "
        "VẬT (mô tả cố định — chép NGUYÊN VĂN vào prompt mỗi khi nhân vật xuất hiện):\n- Hoa: cô "
        "gái tóc ngắn, áo len đỏ (giọng: trong)\n\nBỐI CẢNH (mô tả cố định — chép nguyên văn khi "
        "dùng):\n- Ga cũ: sân ga cũ dưới mưa phùn\n\nTOÀN BỘ DÀN Ý:\n1. [Ga cũ] Hoa chạy vào "
        "ga.\n2. [Ga cũ] Hoa thấy tàu sắp chạy.\n3. [Ga cũ] Hoa nhảy lên toa cuối.\n\nHãy viết "
        "prompt cho các cảnh: 3, 2.\nQUY TẮC PROMPT:\n- Thứ tự: phong cách chung + tỷ lệ → bối "
        "cảnh; không lời thoại.",
        R"js({"scenes": [{"scene": 1, "camera": "góc máy, chuyển động", "dialogue": "lời thoại (trống nếu không có)", "prompt": "prompt đầy đủ"}]})js"));
    const auto& written = batch.at("scenes").as_array();
    ASSERT_THAT(written, SizeIs(2));
    EXPECT_EQ(written[0].at("scene"), 3);
    EXPECT_EQ(written[1].at("scene"), 2);
    // The prompt for scene 3 is gathered from four parts of the request: the common style, the
    // description behind the place name "Ga cũ", the character's fixed description, and the
    // scene's own line in the outline. The character's entry loses its note on the voice, so "áo
    // len đỏ" is followed directly by a full stop.
    const std::string prompt(written[0].at("prompt").as_string());
    for (const char* part : {"phim nhựa màu ấm", "sân ga cũ dưới mưa phùn",
                             "Hoa, cô gái tóc ngắn, áo len đỏ.", "Hoa nhảy lên toa cuối."})
        EXPECT_THAT(prompt, HasSubstr(part));
    // The request says there are to be no spoken lines, so the key stays in the answer with an
    // empty value.
    EXPECT_EQ(written[0].at("dialogue"), "");

    // Any other message still gets a plain answer.
    EXPECT_EQ(finished(start_thread("xin chào")).at("texts"),
              json::parse(R"(["Muse (giả lập) đã nhận: xin chào"])"));
}

TEST_F(Simulator, RefusesMessagesOver16MiB) {
    // Base64 turns 3 bytes into 4 characters, so 12 MiB would fill exactly 16 MiB. The one extra
    // byte adds another group of 4 characters, and the attachment's text alone is then over the
    // limit.
    const std::string data = base64_of(std::string((std::size_t{12} << 20) + 1, 'x'));
    const json::object attachment{{"kind", "image"},
                                  {"filename", "lon.png"},
                                  {"mimeType", "image/png"},
                                  {"dataBase64", data}};
    const auto reply = call("POST", "/api/threads",
                            json::object{{"text", "x"}, {"attachments", json::array{attachment}}});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.json().at("reason"), "too_large");

    // Data that is not base64 is refused as a bad request, with a different status from one that
    // is too large.
    const json::object broken{{"kind", "image"},
                              {"filename", "hong.png"},
                              {"mimeType", "image/png"},
                              {"dataBase64", "***"}};
    EXPECT_EQ(call("POST", "/api/threads",
                   json::object{{"text", "x"}, {"attachments", json::array{broken}}})
                  .status,
              400);
}

TEST_F(Simulator, ApprovalsHoldTheRunUntilDecided) {
    // The outcome names no files, so the kind of result is left to the request. That is why a
    // picture is expected once the approval is settled.
    queue(json::array{json::object{
        {"approvals",
         json::array{json::object{{"rev", 3}, {"options", json::array{"approve", "deny"}}}}}}});
    configure({{"decide_failures", 1}});
    const std::string id = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx");
    // Longer than the normal 0.2 seconds, so the run would be over by now if the approval did not
    // hold it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("GET", "/api/threads/" + id).json().at("status"), "running");

    const auto pending = call("GET", "/api/approvals").json().as_array();
    ASSERT_THAT(pending, SizeIs(1));
    const std::string approval(pending[0].at("id").as_string());
    EXPECT_GT(pending[0].at("at").as_int64(), 0);
    // decide_failures makes this first decision fail although its revision is right. The approval
    // stays open, which the next two attempts need.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        500);
    // The approval is at revision 3, so a decision made on revision 2 is refused as stale and
    // decides nothing.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 2}})
            .status,
        409);
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        200);
    EXPECT_THAT(call("GET", "/api/approvals").json().as_array(), SizeIs(0));
    // Even a denial lets the run go on to its end and deliver the picture; what held it was the
    // missing decision.
    EXPECT_THAT(finished(id).at("media").as_array(), SizeIs(1));

    std::vector<std::string> results;
    for (const auto& entry : logged("decide"))
        results.emplace_back(entry.at("result").as_string());
    EXPECT_THAT(results, ElementsAre("failed", "stale", "ok"));
    // A settled approval no longer exists for the page. This request comes after the log was read,
    // so it has no part in the three results above.
    EXPECT_EQ(
        call("POST", "/api/approvals/" + approval, json::object{{"decision", "deny"}, {"rev", 3}})
            .status,
        404);
}

TEST_F(Simulator, ApprovalsCanBeRaisedInAConversationWithKeysLeftOut) {
    const std::string id = start_thread("xin chào");
    // An explicit null reaches the page as null. That differs from leaving a key out: the approval
    // in the test before names no `at`, and the page is given a time for it.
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

TEST_F(Simulator, QuotaNeedsAQueryOfTheSubscriptionsPage) {
    // An unknown query gets the same 409 as one whose quota is not ready yet, so the status does
    // not tell the two apart.
    EXPECT_EQ(call("GET", "/api/quota?query=bogus").status, 409);
    // auto makes a copy of the string here, so it outlives the temporary reply it was read from.
    const auto query = call("GET", "/api/quota/query").json().at("query").as_string();
    const auto quota = call("GET", "/api/quota?query=" + std::string(query)).json().as_object();
    for (const char* key : {"pct", "resetsAt", "status", "tier", "subtitle", "label", "topupTotal",
                            "topupBalance", "topupLabel"}) {
        EXPECT_TRUE(quota.contains(key)) << key;
    }
    EXPECT_TRUE(quota.at("resetsAt").is_number());

    // Blocking the subscriptions page stops new queries from being handed out, but the query
    // fetched earlier keeps working and shows the new settings.
    configure({{"quota", json::object{{"pct", 100}, {"status", "EXHAUSTED"}}},
               {"subscriptions_blocked", true}});
    EXPECT_EQ(call("GET", "/api/quota/query").status, 403);
    EXPECT_EQ(call("GET", "/api/quota?query=" + std::string(query)).json().at("pct"), 100);
}

TEST_F(Simulator, ConversationOperations) {
    const std::string first = start_thread("một");
    finished(first);
    const std::string second = start_thread("hai");
    finished(second);
    // The list puts the conversation used last at the top, which is the order that pinning changes
    // below.
    EXPECT_EQ(call("GET", "/api/threads").json().as_array()[0].at("id").as_string(), second);

    // Pinning lifts the older conversation above the newer one, and the spaces around the title
    // are trimmed.
    EXPECT_EQ(call("PATCH", "/api/threads/" + first,
                   json::object{{"title", "  Tên mới  "}, {"pinned", true}, {"seen", true}})
                  .status,
              200);
    const auto list = call("GET", "/api/threads").json().as_array();
    EXPECT_EQ(list[0].at("id").as_string(), first);
    EXPECT_EQ(list[0].at("title"), "Tên mới");
    EXPECT_EQ(list[0].at("seen"), true);
    EXPECT_EQ(list[1].at("seen"), false);
    // A title of spaces is empty after trimming and is refused, and so is a change to a field that
    // the page may not set.
    EXPECT_EQ(call("PATCH", "/api/threads/" + first, json::object{{"title", " "}}).status, 400);
    EXPECT_EQ(call("PATCH", "/api/threads/" + first, json::object{{"status", "idle"}}).status, 400);

    const auto events =
        call("GET", "/api/threads/" + first + "/events?limit=500").json().at("events").as_array();
    // One exchange makes two events, the user's message and the answer to it. The limit cuts the
    // list down, and a request without a limit is refused.
    ASSERT_THAT(events, SizeIs(2));
    EXPECT_EQ(events[0].at("type"), "user");
    EXPECT_EQ(events[1].at("type"), "text");
    EXPECT_THAT(
        call("GET", "/api/threads/" + first + "/events?limit=1").json().at("events").as_array(),
        SizeIs(1));
    EXPECT_EQ(call("GET", "/api/threads/" + first + "/events").status, 400);

    const std::string user_turn(events[0].at("id").as_string());
    // Deleting the user's message takes its answer along, hence two ids in the reply. A second
    // attempt finds nothing to delete.
    const auto deleted = call("DELETE", "/api/turns/" + user_turn).json();
    EXPECT_EQ(deleted.at("ok"), true);
    EXPECT_THAT(deleted.at("deleted").as_array(), SizeIs(2));
    EXPECT_EQ(call("DELETE", "/api/turns/" + user_turn).status, 404);

    EXPECT_EQ(call("DELETE", "/api/threads/" + second).status, 200);
    EXPECT_EQ(call("GET", "/api/threads/" + second).status, 404);
    EXPECT_EQ(call("POST", "/api/threads/" + second + "/cancel").status, 404);
    // The conversation that remains is the one whose messages were deleted; losing its turns does
    // not remove it from the list.
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(1));
}

TEST_F(Simulator, FileHandlesBelongToTheirAccount) {
    const auto result = finished(start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx"));
    const std::string path(result.at("media").as_array()[0].at("path").as_string());
    const auto opened = call("POST", "/api/files/open", json::object{{"path", path}}).json();
    const std::string handle = std::to_string(opened.at("handle").as_int64());
    const auto size = opened.at("size").as_int64();

    const auto head = call("GET", "/api/files/" + handle + "?offset=0&length=10");
    EXPECT_EQ(head.body.size(), 10u);
    // Reading from exactly the end of the file gives an empty body and not an error, while a
    // negative offset is refused.
    EXPECT_EQ(
        call("GET", "/api/files/" + handle + "?offset=" + std::to_string(size) + "&length=10").body,
        "");
    EXPECT_EQ(call("GET", "/api/files/" + handle + "?offset=-1&length=10").status, 400);

    // Goes to the control API directly, because sign_in() would make this second account the one
    // that call() uses.
    const std::string stranger =
        std::string(control("sign-in", json::object{{"account", "khac"}}).at("value").as_string());
    // The other account is told that the handle and the file do not exist, the same answer that a
    // closed handle gives further down.
    EXPECT_EQ(call_as(stranger, "GET", "/api/files/" + handle + "?offset=0&length=10").status, 404);
    EXPECT_EQ(call_as(stranger, "POST", "/api/files/open", json::object{{"path", path}}).status,
              404);

    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 200);
    EXPECT_EQ(call("GET", "/api/files/" + handle + "?offset=0&length=10").status, 404);
    EXPECT_EQ(call("POST", "/api/files/" + handle + "/close").status, 404);
    // The requests answered with 404 leave no entries: of two opens and two closes, one of each is
    // logged.
    EXPECT_THAT(logged("open"), SizeIs(1));
    EXPECT_THAT(logged("close"), SizeIs(1));
}

TEST_F(Simulator, StateSurvivesARestart) {
    const std::string done = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nx");
    const auto before = finished(done);
    // The first message below gets the endless run and the second a run of 0.6 seconds, long
    // enough to be still going when the simulator is stopped.
    queue(json::array{json::object{{"never_finish", true}}, json::object{{"run", 0.6}}});
    const std::string endless = start_thread("[Tạo ảnh · tỷ lệ 1:1]\ny");
    const std::string later = start_thread("[Tạo ảnh · tỷ lệ 1:1]\nz");

    // The port stays the same and cookie_ is kept, so the requests below go on as before. They
    // succeed because sessions, conversations and files were read back from the state folder.
    restart();

    EXPECT_EQ(call("GET", "/api/me").status, 200);
    EXPECT_THAT(call("GET", "/api/threads").json().as_array(), SizeIs(3));
    const auto again = call("GET", "/api/threads/" + done).json();
    EXPECT_EQ(again.at("media"), before.at("media"));
    const std::string path(before.at("media").as_array()[0].at("path").as_string());
    EXPECT_EQ(static_cast<std::int64_t>(read_whole(path).size()),
              before.at("media").as_array()[0].at("bytes").as_int64());
    EXPECT_EQ(call("GET", "/api/threads/" + endless).json().at("status"), "running");
    // This run was cut off by the restart and still finishes with its picture, so unfinished work
    // is taken up again.
    EXPECT_THAT(finished(later).at("media").as_array(), SizeIs(1));
}

TEST_F(Simulator, ControlApiRefusesInputThatDoesNotFit) {
    struct Case {
        const char* op;
        const char* body;
        const char* detail;
    };
    // Each row pairs a body that must be refused with a piece of text the answer has to contain.
    // For most rows that is the name of the bad value or setting, so that whoever wrote the body
    // can find the mistake.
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
        {"account", R"({"name":"an","page_send_fault":"rejected"})", "rejected"},
        {"account", R"({"name":"an","file_faults":["piece","boom"]})", "boom"},
        {"account", R"({"name":"an","list_limit":-1})", "list_limit"},
        {"account", R"({"name":"an","list_lag":-0.5})", "list_lag"},
        {"account", R"({"name":"an","quota_after":-1})", "quota_after"},
        {"account", R"({"name":"an","quota_step":"x"})", "quota_step"},
        {"rules", R"({"account":"an"})", "rules"},
        {"rules", R"({"account":"an","rules":[{"pattern":"(mèo"}]})", "Mẫu không hợp lệ"},
        {"rules",
         R"({"account":"an","rules":[{"pattern":"x","outcome":{"files":[{"kind":"gif"}]}}]})",
         "gif"},
        {"rules", R"({"account":"an","rules":[{"pattern":"x","colour":1}]})", "colour"},
        {"conversation", R"({"account":"an","thread":"none","hidden":true})", "none"},
        {"navigate", R"({"account":"an","to":"elsewhere"})", "elsewhere"},
        {"navigate", R"({"account":"an"})", "to"},
    };
    const HttpClient raw(sim_->port());
    for (const Case& c : cases) {
        // Posting over HTTP makes the status visible, and sending the body as raw text lets it
        // hold whatever the row says.
        const auto reply = raw.post(std::string("/_sim/") + c.op, c.body);
        EXPECT_EQ(reply.status, 400) << c.op << " " << c.body;
        EXPECT_THAT(reply.body, HasSubstr(c.detail)) << c.op << " " << c.body;
    }
    // These bodies need a conversation that exists; otherwise the unknown id could be the reason
    // for the 400. For an id of "t1" the first body reads
    // {"account":"an","thread":"t1","hidden":"yes"}.
    const std::string id = start_thread("x");
    for (const char* change : {R"("hidden":"yes")", R"("failures":-1)", R"("pinned":true)"}) {
        const auto reply = raw.post("/_sim/conversation",
                                    R"({"account":"an","thread":")" + id + R"(",)" + change + "}");
        EXPECT_EQ(reply.status, 400) << change;
    }
}

TEST_F(Simulator, RequestLogReadsFromAPoint) {
    start_thread("một");
    const auto all = control("log", json::object{}).at("entries").as_array();
    ASSERT_FALSE(all.empty());
    // The number of the last entry is the point to read on from. The entry with that number is
    // itself left out, so the log read below holds the second message and nothing older.
    const auto last_seq = all.back().at("seq").as_int64();
    start_thread("hai");
    const auto newer = control("log", json::object{{"since", last_seq}}).at("entries").as_array();
    ASSERT_THAT(newer, SizeIs(1));
    EXPECT_EQ(newer[0].at("op"), "send");
    EXPECT_EQ(newer[0].at("text"), "hai");
}

}  // namespace
}  // namespace corvane::test
