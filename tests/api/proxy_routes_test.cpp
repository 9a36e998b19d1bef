// The proxy store on a real loopback server: pasting, listing, deleting, assigning and testing
// proxies through real tinyproxy instances and a loopback geolocation service. After every
// test, no password that it used is found in the database, its WAL or the diagnostic log.
#include "api/proxy_routes.hpp"
#include "api/proxy_check.hpp"
#include "api/status_routes.hpp"
#include "db/store.hpp"
#include "engine/chrome.hpp"
#include "platform/secrets.hpp"
#include "support/loopback_server.hpp"
#include "support/server_fixture.hpp"
#include "support/tinyproxy.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "worker/runner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::LoopbackServer;
using test::Received;
using test::Reply;
using test::Tinyproxy;

// The loopback geolocation server gives this body unless a test sets another. Tests expect query
// back as the proxy's ip and country as its country, accents intact.
constexpr std::string_view kGeoAnswer =
    R"({"status":"success","query":"198.51.100.23","country":"Việt Nam","countryCode":"VN"})";
// Requests are compared with this whole string, so even another order of the fields fails the
// test.
constexpr std::string_view kGeoTarget = "/json/?fields=status,query,country,countryCode";
// A password that tinyproxy's configuration accepts, and one that no URL could carry.
constexpr std::string_view kPass = "mat-khau.42x";
constexpr std::string_view kOddPass = "p@ss:w0rd@:x";

int port_of(const LoopbackServer& server) {
    const std::string url = server.url("");
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL, which
// the extra byte has room for. It returns the length without the NUL, and the resize cuts to that.
// For 15 bytes the buffer is 4 * 5 + 1 = 21 and the result 20 characters.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    return out;
}

// as_string throws on any other kind of value, so a null or a number fails the test instead of
// passing as empty text.
std::string text(const json::value& v) {
    return std::string(v.as_string());
}

// A test puts proxies in through paste(), runs check() over HTTP and reads the outcome through
// list() or straight from the database. Passwords go through secret(), which notes them for the
// search in TearDown. The geolocation answer is shared with the thread that serves it.
class ProxyRoutes : public test::ServerTest {
protected:
    // The order matters: the base class comes first because the paths below lie in install_, and
    // serving starts only once the key file, log, clock and service address are in place.
    void SetUp() override {
        ServerTest::SetUp();
        platform::secrets::use_key_file(install_ / "key" / "secret.key");
        // The log goes to a file of this test, so that TearDown can search it for passwords.
        util::diag::write_to(
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file().string()));
        // A silent proxy then costs 0.6 s per step instead of 12.
        util::clock::set_scale(0.05);
        // The handler asks geo_reply() at every request instead of holding a fixed body, so
        // set_geo_answer() takes effect from the next check on.
        geo_.handle([this](const Received&) { return geo_reply(); });
        ::setenv("PIVRA_GEO_URL", ("http://127.0.0.1:" + std::to_string(port_of(geo_))).c_str(), 1);
        // The status route, to see the server answer during a check; no account is used.
        runner_ = std::make_unique<worker::Runner>(
            runtime().loop, [](const std::string&, engine::muse::LogFn) {
                ADD_FAILURE() << "no account's browser belongs in a proxy check";
                return engine::muse::MuseAccount{};
            });
        App app;
        add_status_routes(app.router, *runner_);
        // geo_service() reads PIVRA_GEO_URL at this call, so the variable must be set before this
        // line; otherwise the checks would ask the public service.
        add_proxy_routes(app.router, geo_service(), runtime().workers.get_executor());
        serve(std::move(app));
    }

    void TearDown() override {
        // The server stops before the files are read, so no request is still writing to the
        // database or the log during the search.
        EXPECT_TRUE(stop_server(std::chrono::seconds(30)));
        for (const auto& file :
             {p().DB_FILE, fs::path(p().DB_FILE.string() + "-wal"), log_file()}) {
            // A missing file would leave nothing to search and prove nothing. The WAL is searched
            // too, because SQLite can hold recent rows there before they reach the database file.
            ASSERT_TRUE(fs::exists(file)) << file;
            const std::string bytes = test::read_file(file);
            for (const auto& password : secrets_) {
                // The search is byte for byte, so it finds a password in clear text, while a
                // sealed one does not match.
                EXPECT_EQ(bytes.find(password), std::string::npos) << password << " in " << file;
            }
        }
        ::unsetenv("PIVRA_GEO_URL");
        // The clock scale, log sink and key file belong to the whole process, so they are set
        // again for the tests that run after this one.
        util::clock::set_scale(1);
        util::diag::write_to(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        platform::secrets::use_key_file({});
        ServerTest::TearDown();
    }

    fs::path log_file() const { return install_ / "app.log"; }

    // The loopback server calls this while the test thread waits for its check to return, so it
    // runs on another thread. The lock keeps a body from being read while set_geo_answer()
    // replaces it.
    Reply geo_reply() {
        std::lock_guard lock(mutex_);
        return Reply{200, {{"Content-Type", "application/json"}}, geo_answer_};
    }
    void set_geo_answer(std::string body) {
        std::lock_guard lock(mutex_);
        geo_answer_ = std::move(body);
    }

    // A password that must never appear in the clear.
    std::string secret(std::string_view password) {
        // Noting and returning the password in one call lets a test use it inside the text it
        // pastes. A password that skips this function is not searched for.
        secrets_.emplace_back(password);
        return std::string(password);
    }

    // Serializing escapes the line breaks and quotes of the pasted text. The reply is parsed
    // whatever its status, so failed pastes must answer with a JSON object too.
    json::object paste(const std::string& lines, int status = 200) {
        const auto reply =
            client().post("/api/proxies", json::serialize(json::object{{"text", lines}}));
        EXPECT_EQ(reply.status, status) << reply.body;
        return reply.json().as_object();
    }
    json::array list() {
        const auto reply = client().get("/api/proxies");
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Searching the raw body covers every field, so each test that lists proxies also checks
        // that these two passwords stay out of the reply.
        EXPECT_EQ(reply.body.find(kPass), std::string::npos);
        EXPECT_EQ(reply.body.find(kOddPass), std::string::npos);
        return reply.json().at("proxies").as_array();
    }
    // The listed proxy with this host and port.
    json::object listed(const std::string& address) {
        // The first match wins. Where two rows share an address and differ only in their log-in,
        // this gives the one listed first, which is the one pasted first.
        for (const auto& item : list()) {
            const auto& proxy = item.as_object();
            if (text(proxy.at("host")) + ":" + std::to_string(proxy.at("port").as_int64()) ==
                address) {
                return proxy;
            }
        }
        ADD_FAILURE() << "no proxy " << address;
        return {};
    }
    // An empty body tests the whole store. The call returns only when the check has ended, so a
    // test that must act meanwhile runs it on a thread of its own.
    json::object check(const std::string& body = "", int status = 200) {
        const auto reply = client().post("/api/proxies/check", body);
        EXPECT_EQ(reply.status, status) << reply.body;
        return reply.json().as_object();
    }
    // The account is written straight to the table and has no proxy yet. Its seq, not the order of
    // the inserts, decides its place when proxies are assigned.
    static void add_account(const std::string& id, int seq) {
        db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES(?,?,?,?)",
              {id, seq, "Tài khoản " + std::to_string(seq), 1.0});
    }
    // An account without a proxy appears as an empty string, so the result has one entry per
    // account and can be compared by position.
    static std::vector<std::string> proxy_of_accounts() {
        std::vector<std::string> out;
        for (const auto& row : db::q("SELECT proxy_id FROM accounts ORDER BY seq"))
            out.push_back(row.text_or_empty("proxy_id"));
        return out;
    }
    static std::vector<std::string> ids_in_order(const json::array& items) {
        std::vector<std::string> out;
        for (const auto& item : items)
            out.push_back(text(item.at("id")));
        return out;
    }

    // The status routes work with this runner, so it is made before serving starts and is
    // destroyed with the fixture, after TearDown has stopped the server.
    std::unique_ptr<worker::Runner> runner_;
    LoopbackServer geo_;
    std::mutex mutex_;
    std::string geo_answer_{kGeoAnswer};
    std::vector<std::string> secrets_;
};

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// LF, CRLF and a lone CR all end a line here. The blank line counts as nothing. Six lines are
// stored; the four bad ones are the comment, the port too long for a number, the bracketed IPv6
// host and the label without an address.
TEST_F(ProxyRoutes, PastedLinesBecomeRowsInTheirOrderWithoutPasswords) {
    const auto added = paste(
        "1.2.3.4:8080\n"
        "  \r\n"
        "# a comment counts as bad\r"
        "Nhà | http://an:" +
        secret("p@ss:w0rd") +
        "@proxy.example:3128\n"
        "5.6.7.8:80:an:" +
        secret("pw:with:colons") +
        "\n"
        "5.6.7.8:80:chi\n"
        "1.2.3.4:8080\n"
        "9.9.9.9:70000\n"
        "9.9.9.9:99999999999999999999\n"
        "[::1]:80\n"
        "Tên |\n");
    EXPECT_EQ(json::serialize(added), R"({"ok":true,"n":6,"bad":4})");

    const auto items = list();
    ASSERT_EQ(items.size(), 6u);
    const auto& first = items[0].as_object();
    std::vector<std::string> keys;
    for (const auto& member : first)
        keys.emplace_back(member.key());
    // Comparing the whole key list, order included, makes any added field fail here. A password
    // shows only as the has_pass flag.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "host", "port", "username", "has_pass",
                                              "status", "ping_ms", "ip", "country", "checked_at"}));
    EXPECT_EQ(text(first.at("id")).size(), 12u);
    // Before its first check a proxy is neither alive nor dead, and its measured fields are null
    // rather than zero.
    EXPECT_EQ(first.at("status"), "unknown");
    EXPECT_TRUE(first.at("ping_ms").is_null());
    EXPECT_TRUE(first.at("checked_at").is_null());

    // The defaulted comparison lets whole rows be compared at once, so a failure shows a wrong
    // value as well as a wrong order.
    struct Seen {
        std::string label, host;
        std::int64_t port;
        std::string username;
        std::int64_t has_pass;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& item : items) {
        const auto& o = item.as_object();
        seen.push_back({text(o.at("label")), text(o.at("host")), o.at("port").as_int64(),
                        text(o.at("username")), o.at("has_pass").as_int64()});
    }
    // The repeated address stays as a second row, and port 70000 is stored as pasted although TCP
    // has no such port; a check finds such a proxy dead. The user "chi" came without a password,
    // so has_pass is 0.
    EXPECT_EQ(seen, (std::vector<Seen>{{"", "1.2.3.4", 8080, "", 0},
                                       {"Nhà", "proxy.example", 3128, "an", 1},
                                       {"", "5.6.7.8", 80, "an", 1},
                                       {"", "5.6.7.8", 80, "chi", 0},
                                       {"", "1.2.3.4", 8080, "", 0},
                                       {"", "9.9.9.9", 70000, "", 0}}));
    // Two rows with the same address still need their own ids, since deleting, checking and
    // assigning go by id.
    EXPECT_NE(items[0].at("id"), items[4].at("id"));

    // Passwords are sealed in the database and open again to the original text.
    const auto stored = db::one("SELECT password FROM proxies WHERE host='proxy.example'");
    EXPECT_TRUE(platform::secrets::is_protected(stored->text("password")));
    EXPECT_EQ(platform::secrets::unprotect(stored->text("password")), "p@ss:w0rd");
}

TEST_F(ProxyRoutes, ManyLinesOfOnePasteKeepTheirOrder) {
    std::string lines;
    // All hosts are equal and the ports rise from 1000 to 1299, so the port alone tells a row's
    // place in the paste.
    for (int i = 0; i < 300; ++i)
        lines += "10.0.0.1:" + std::to_string(1000 + i) + "\n";
    EXPECT_EQ(paste(lines).at("n"), 300);
    const auto items = list();
    ASSERT_EQ(items.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(items[i].at("port"), 1000 + i);
}

TEST_F(ProxyRoutes, PastesThatAddNothingOrFailAddNothing) {
    // Blank lines are not bad lines: a paste of nothing but white space succeeds with both counts
    // at zero.
    EXPECT_EQ(json::serialize(paste(" \n\r\n\t")), R"({"ok":true,"n":0,"bad":0})");
    EXPECT_EQ(client().post("/api/proxies", "{}").status, 422);
    EXPECT_EQ(client().post("/api/proxies", R"({"text":5})").status, 422);

    // One failing row rolls the whole paste back; the error reply and the log name no
    // password.
    db::x(
        "CREATE TRIGGER refuse BEFORE INSERT ON proxies WHEN NEW.host='boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    // The first line is valid and stands before the refused one, so the empty list below shows
    // that its insert was undone as well.
    const auto failed = paste(
        "1.1.1.1:80:an:" + secret("first-secret") + "\nboom:1:an:" + secret("second-secret") + "\n",
        500);
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_TRUE(list().empty());
    // The cause of the failure still has to reach the log, though neither password may; TearDown
    // searches for both.
    EXPECT_NE(test::read_file(log_file()).find("boom refused"), std::string::npos);
}

TEST_F(ProxyRoutes, DeletingFreesTheAccountsFirst) {
    paste("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n");
    const auto ids = ids_in_order(list());
    add_account("a1", 1);
    add_account("a2", 2);
    add_account("a3", 3);
    // Two accounts share the first proxy and a third holds another one. Deleting the first must
    // free both of its accounts and leave the third alone.
    db::x("UPDATE accounts SET proxy_id=? WHERE id IN ('a1','a2')", {ids[0]});
    db::x("UPDATE accounts SET proxy_id=? WHERE id='a3'", {ids[1]});

    EXPECT_EQ(json::serialize(client().send("DELETE", "/api/proxies/" + ids[0]).json()),
              R"({"ok":true})");
    EXPECT_EQ(proxy_of_accounts(), (std::vector<std::string>{"", "", ids[1]}));
    EXPECT_EQ(ids_in_order(list()), (std::vector<std::string>{ids[1], ids[2]}));
    // Deleting an id that does not exist is a success, so repeating a delete does no harm.
    EXPECT_EQ(client().send("DELETE", "/api/proxies/nothing").status, 200);

    // Everything is marked dead and then the third proxy alive. The first is already deleted, so
    // only the second is removed, which gives n = 1 and frees a3.
    db::x("UPDATE proxies SET status='dead'");
    db::x("UPDATE proxies SET status='alive' WHERE id=?", {ids[2]});
    EXPECT_EQ(json::serialize(client().post("/api/proxies/delete-dead", "").json()),
              R"({"ok":true,"n":1})");
    EXPECT_EQ(proxy_of_accounts(), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(ids_in_order(list()), (std::vector<std::string>{ids[2]}));
}

TEST_F(ProxyRoutes, AssignmentGoesRoundTheAlivePoolElseTheWholeStore) {
    const auto assign = [&] { return client().post("/api/proxies/assign", ""); };
    add_account("a7", 7);
    // The accounts are inserted out of order, 7 first, so a round that followed the inserts
    // instead of seq would give another result below.
    for (int seq : {3, 1, 5, 2, 6, 4})
        add_account("a" + std::to_string(seq), seq);

    // With no proxies there is nothing to hand out: the call is refused and the accounts stay as
    // they were.
    const auto empty = assign();
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(json::serialize(empty.json()), R"({"detail":"Kho proxy trống"})");
    EXPECT_EQ(proxy_of_accounts(), std::vector<std::string>(7, ""));

    paste("1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n");
    const auto p = ids_in_order(list());
    // n counts accounts, not proxies. No proxy has been checked yet, so the whole store takes
    // part: account i, from 0, gets proxy i mod 3, and the seventh is back at p[0].
    EXPECT_EQ(json::serialize(assign().json()), R"({"ok":true,"n":7})");
    EXPECT_EQ(proxy_of_accounts(),
              (std::vector<std::string>{p[0], p[1], p[2], p[0], p[1], p[2], p[0]}));

    // A single alive proxy is the whole pool, so it takes all seven accounts and replaces what
    // they had.
    db::x("UPDATE proxies SET status='alive' WHERE id=?", {p[1]});
    assign();
    EXPECT_EQ(proxy_of_accounts(), std::vector<std::string>(7, p[1]));

    // With none alive the whole store is used again, dead proxies included, and the round starts
    // at the first one.
    db::x("UPDATE proxies SET status='dead'");
    assign();
    EXPECT_EQ(proxy_of_accounts(),
              (std::vector<std::string>{p[0], p[1], p[2], p[0], p[1], p[2], p[0]}));
}

TEST_F(ProxyRoutes, ChecksThroughRealProxies) {
    const Tinyproxy open;
    const Tinyproxy guarded(Tinyproxy::Login{"an", secret(kPass)});
    const int closed = engine::chrome::free_port();
    // Four rows: an open proxy, a guarded one with the right log-in, the same one with a wrong
    // password, and a port where no proxy was started. Only the first two can be alive.
    paste("Mở | " + loopback(open.port()) + "\n" +                         //
          loopback(guarded.port()) + ":an:" + std::string(kPass) + "\n" +  //
          "an:" + secret("wrong-pass") + "@" + loopback(guarded.port()) + "\n" + "http://" +
          loopback(closed) + "\n");

    EXPECT_EQ(json::serialize(check()), R"({"ok":true,"alive":2,"total":4})");
    // Read after the check has returned, so no checked_at may be later than this.
    const double before = util::clock::now();
    for (const auto port : {open.port(), guarded.port()}) {
        const auto proxy = listed(loopback(port));
        EXPECT_EQ(proxy.at("status"), "alive");
        EXPECT_GE(proxy.at("ping_ms").as_int64(), 0);
        EXPECT_EQ(proxy.at("ip"), "198.51.100.23");
        EXPECT_EQ(proxy.at("country"), "Việt Nam");
        EXPECT_LE(proxy.at("checked_at").as_double(), before);
    }
    for (const auto& proxy : list()) {
        if (proxy.at("status") == "alive") continue;
        EXPECT_EQ(proxy.at("status"), "dead");
        // A dead proxy has no ping and no address, but it does have a check time, which tells it
        // from one never tested.
        EXPECT_TRUE(proxy.at("ping_ms").is_null());
        EXPECT_EQ(proxy.at("ip"), "");
        EXPECT_TRUE(proxy.at("checked_at").is_double());
    }
    EXPECT_EQ(listed(loopback(closed)).at("status"), "dead");
    // The service was asked at its own address, through the proxies.
    for (const auto& request : geo_.requests()) {
        EXPECT_EQ(request.target, kGeoTarget);
        // The Host header must name the service and not the proxy that carries the request.
        EXPECT_EQ(request.header("Host"), loopback(port_of(geo_)));
    }
    // One request for each alive proxy: neither the wrong log-in nor the closed port reached the
    // service, and no check went round its proxy.
    EXPECT_EQ(geo_.requests().size(), 2u);
}

TEST_F(ProxyRoutes, CredentialsTravelWholeInTheProxyAuthorizationHeader) {
    // tinyproxy's configuration takes no "@" or ":" in a password, so this proxy is a loopback
    // server that answers for the service once the log-in is exactly right.
    LoopbackServer proxy;
    // In Basic authorization the user name ends at the first colon, so a password may hold colons
    // of its own.
    const std::string expected = "Basic " + base64("an:" + std::string(kOddPass));
    const std::string absolute = "http://" + loopback(port_of(geo_)) + std::string(kGeoTarget);
    proxy.handle([&](const Received& r) {
        // Any difference in target or log-in gets a 407, so the alive result below proves that
        // both arrived exactly.
        if (r.target != absolute || r.header("Proxy-Authorization") != expected) {
            return Reply{407, {{"Proxy-Authenticate", "Basic"}}, "no"};
        }
        return Reply{200, {{"Content-Type", "application/json"}}, std::string(kGeoAnswer)};
    });
    paste("Lạ | an:" + secret(kOddPass) + "@" + loopback(port_of(proxy)) + "\n");
    EXPECT_EQ(check().at("alive"), 1);
    EXPECT_EQ(listed(loopback(port_of(proxy))).at("ip"), "198.51.100.23");

    // A user name without a password sends no authorization at all.
    db::x("DELETE FROM proxies");
    paste(loopback(port_of(proxy)) + ":an\n");
    EXPECT_EQ(check().at("alive"), 0);
    ASSERT_EQ(proxy.requests().size(), 2u);
    // The second request is the one from the row without a password; a missing header reads as an
    // empty string.
    EXPECT_EQ(proxy.requests()[1].header("Proxy-Authorization"), "");
}

TEST_F(ProxyRoutes, PortsOutsideTheTcpRangeAndEmptyHostsAreDeadWithoutConnecting) {
    const int port = port_of(geo_);
    // The first port is chosen so that cutting it to 16 bits would give the service's own port:
    // 40000 + 65536 = 105536 would turn back into 40000. The line without a host uses that port
    // too, so a wrong connection would show up among the requests.
    paste(loopback(port + 65536) + "\n127.0.0.1:0\n:" + std::to_string(port) + "\n");
    EXPECT_EQ(listed(loopback(port + 65536)).at("port"), port + 65536);
    EXPECT_EQ(json::serialize(check()), R"({"ok":true,"alive":0,"total":3})");
    EXPECT_TRUE(geo_.requests().empty());
}

TEST_F(ProxyRoutes, WhatTheServiceAnswersDecides) {
    const Tinyproxy open;
    paste(loopback(open.port()) + "\n");
    // Each call runs a new check and reads the row again, so every step also shows that the last
    // result was replaced. The second value is true when there is no ping.
    const auto state = [&] {
        check();
        const auto proxy = listed(loopback(open.port()));
        return std::tuple(text(proxy.at("status")), proxy.at("ping_ms").is_null(),
                          text(proxy.at("ip")), text(proxy.at("country")));
    };
    // An object that reports failure still came back through the proxy, so the proxy is alive,
    // with a ping but no address or country.
    set_geo_answer(R"({"status":"fail"})");
    EXPECT_EQ(state(), std::tuple("alive", false, "", ""));
    // Valid JSON that is not an object does not count as the service's answer.
    set_geo_answer(R"(["198.51.100.23"])");
    EXPECT_EQ(state(), std::tuple("dead", true, "", ""));
    set_geo_answer(std::string(kGeoAnswer));
    EXPECT_EQ(state(), std::tuple("alive", false, "198.51.100.23", "Việt Nam"));
    // This follows a good answer, so the empty fields show that a dead result clears the earlier
    // address and country.
    set_geo_answer("not json");
    EXPECT_EQ(state(), std::tuple("dead", true, "", ""));
}

TEST_F(ProxyRoutes, TheBodyChoosesTheProxies) {
    // An empty store is no error for a check, unlike for an assignment.
    EXPECT_EQ(json::serialize(check()), R"({"ok":true,"alive":0,"total":0})");
    const int closed = engine::chrome::free_port();
    paste(loopback(closed) + "\n" + loopback(closed) + "\n");
    const auto ids = ids_in_order(list());
    for (const std::string body : {"", "null", "[]"})
        EXPECT_EQ(check(body).at("total"), 2) << body;
    // A list of unknown ids tests nothing; it does not fall back to the whole store.
    EXPECT_EQ(check(R"(["nothing"])").at("total"), 0);
    // A repeated id is tested once and an unknown one is skipped, so three entries give a total of
    // 1.
    EXPECT_EQ(check(R"([")" + ids[1] + R"(",")" + ids[1] + R"(","x"])").at("total"), 1);
    for (const std::string body : {R"({"ids":[]})", "[1]", "\"id\"", "[nope"})
        EXPECT_EQ(client().post("/api/proxies/check", body).status, 422) << body;
}

TEST_F(ProxyRoutes, ResultsLandTogetherAndNeverBringADeletedProxyBack) {
    const Tinyproxy open;
    LoopbackServer silent;
    // The handler holds its answer until the gate opens at the end of the test, so both proxies on
    // this server time out.
    silent.handle([&](const Received&) {
        silent.wait_gate("never");
        return Reply{};
    });
    paste(loopback(open.port()) + "\n" + loopback(port_of(silent)) + "\n" +
          loopback(port_of(silent)) + "\n");
    const auto ids = ids_in_order(list());
    auto running = std::async(std::launch::async, [&] { return check(); });
    // Both silent tests must be under way before the list is read and a row deleted; otherwise the
    // delete could come before the check had chosen its proxies.
    ASSERT_TRUE(silent.wait_for_requests(2));
    for (const auto& proxy : list())
        EXPECT_EQ(proxy.at("status"), "unknown");
    // This row goes while its test is still running. Its result must find no row to update and
    // must not create one, yet the total below still counts it.
    EXPECT_EQ(client().send("DELETE", "/api/proxies/" + ids[2]).status, 200);

    EXPECT_EQ(json::serialize(running.get()), R"({"ok":true,"alive":1,"total":3})");
    const auto items = list();
    ASSERT_EQ(ids_in_order(items), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(items[0].at("status"), "alive");
    EXPECT_EQ(items[1].at("status"), "dead");
    // This lets the handlers still held at the gate finish before the server goes out of scope.
    silent.open_gate("never");
}

TEST_F(ProxyRoutes, AFewHundredProxiesAreTestedAFewAtATimeWhileTheServerAnswers) {
    // A stand-in for slow proxies that counts the tests in flight: each answer waits until more
    // tests than the cap overlap, or a fifth of a second.
    LoopbackServer slow;
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
    slow.handle([&](const Received&) {
        std::unique_lock lock(mutex);
        // The count and its highest value change under the same lock, so no overlap between
        // handler threads is missed.
        most = std::max(most, ++in_flight);
        changed.notify_all();
        // The wait ends early only if the cap is broken. Otherwise each answer is held for 200 ms,
        // long enough for other tests to join it and be counted.
        changed.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return in_flight > kProxyTestsAtOnce; });
        // Counted out before the answer leaves, so a test that ended is never counted twice.
        --in_flight;
        return Reply{200, {{"Content-Type", "application/json"}}, std::string(kGeoAnswer)};
    });
    // Each waits far less than the 12 s of a step.
    util::clock::set_scale(1);
    constexpr int kProxies = 300;
    std::string lines;
    for (int i = 0; i < kProxies; ++i)
        lines += loopback(port_of(slow)) + "\n";
    paste(lines);

    auto running = std::async(std::launch::async, [&] { return check(); });
    int answered = 0;
    // The test thread keeps asking for the status while the check runs on its own thread. A check
    // that blocked the server would stall or fail these requests.
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        EXPECT_EQ(client().get("/api/status").status, 200);
        ++answered;
    }
    EXPECT_EQ(json::serialize(running.get()), R"({"ok":true,"alive":300,"total":300})");
    EXPECT_GT(answered, 0);
    EXPECT_LE(most, kProxyTestsAtOnce);
    // Without this, a check that tested one proxy after another would also stay under the cap.
    EXPECT_GT(most, 1);
    EXPECT_EQ(slow.requests().size(), static_cast<std::size_t>(kProxies));
}

TEST_F(ProxyRoutes, OlderPlainPasswordsStillLogIn) {
    const Tinyproxy guarded(Tinyproxy::Login{"cu", "plain-old.pw"});
    // The row is written directly, with its password unsealed. The password does not go through
    // secret(), because it stays readable in the database and the search in TearDown would find
    // it.
    db::x(
        "INSERT INTO proxies(id, host, port, username, password, created_at) "
        "VALUES('old', '127.0.0.1', ?, 'cu', 'plain-old.pw', 1)",
        {guarded.port()});
    EXPECT_EQ(check().at("alive"), 1);
    const auto row = db::one("SELECT id, host, port, username, password FROM proxies");
    EXPECT_EQ(row->text("password"), "plain-old.pw");  // read, never rewritten
    // The check function is called on the row itself, without the route; the five selected columns
    // are enough for it.
    EXPECT_EQ(_check_proxy(*row).status, "alive");
}

TEST(GeoService, TheAddressComesFromTheEnvironmentElseTheBuiltInOne) {
    // The variable is set for one call only and removed again, so no value reaches the next case.
    // This works because geo_service() reads it each time.
    const auto with = [](const char* value) {
        ::setenv("PIVRA_GEO_URL", value, 1);
        auto authority = geo_service().authority;
        ::unsetenv("PIVRA_GEO_URL");
        return authority;
    };
    EXPECT_EQ(geo_service().authority, "ip-api.com");
    EXPECT_EQ(with("http://127.0.0.1:8123"), "127.0.0.1:8123");
    EXPECT_EQ(with("http://geo.test/"), "geo.test");
    for (const char* wrong : {"https://geo.test", "geo.test", "http://geo.test/json/", ""})
        EXPECT_EQ(with(wrong), "ip-api.com") << wrong;
}

}  // namespace
}  // namespace corvane::api
