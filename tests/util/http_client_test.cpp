/*
 * Runs the HTTP client against real servers on the local machine, one plain and one with TLS. A
 * test gives a server a handler, makes a call, and then checks the returned body or the error
 * text, and often which requests the server saw. An empty request list is the proof that a refusal
 * came before anything was sent. Time limits are shortened through the clock's scale, while error
 * messages keep the unscaled figures.
 */
#include "util/http_client.hpp"

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/gzip.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::util::http {
namespace {

using test::LoopbackServer;
using test::Received;
using test::Reply;

// Member order matters: the folder must exist before the certificate is written into it, and the
// certificate before the TLS server takes it. Each test gets its own instance, so handlers and
// recorded requests do not carry over.
class HttpClient : public ::testing::Test {
protected:
    // Set again for every test, so one that trusts another certificate does not affect the next.
    HttpClient() { set_ca_file(certificate_.certificate); }

    // Returns the client's error text, status errors included. An exception of another type is not
    // caught and fails the test.
    std::string failure(const Request& request, const Options& options = {}) {
        try {
            fetch(request, options);
        } catch (const HttpError& error) {
            return error.what();
        }
        return "no error";
    }

    static Request get(std::string url) { return Request{"GET", std::move(url)}; }

    test::TempDir folder_;
    test::TestCertificate certificate_ = test::make_certificate(folder_.path(), "localhost");
    LoopbackServer plain_;
    LoopbackServer secure_{certificate_};
};

TEST_F(HttpClient, FetchesOverHttpAndHttps) {
    for (auto* server : {&plain_, &secure_}) {
        server->handle([](const Received& r) { return Reply{200, {}, "body of " + r.target}; });
        EXPECT_EQ(fetch(get(server->url("/a/b?c=1")), {}), "body of /a/b?c=1");
        const auto request = server->requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("User-Agent"), "PivraVideoZelbar/0.3.22");
        // Cuts the scheme off the server's own address, which leaves the host with its port.
        EXPECT_EQ(request.header("Host"),
                  server->url("").substr(server->url("").find("localhost")));
        EXPECT_EQ(request.header("Accept-Encoding"), "");
    }
}

TEST_F(HttpClient, PostsTheBodyWithTheCallersHeaders) {
    // 201 rather than 200, so the test also shows that other 2xx statuses count as success.
    secure_.handle([](const Received&) { return Reply{201, {}, "{}"}; });
    const Request request{"POST",
                          secure_.url("/report"),
                          {{"Content-Type", "application/json"}, {"User-Agent", "other/1"}},
                          "{\"a\": 1}"};
    EXPECT_EQ(fetch(request, {}), "{}");
    const auto got = secure_.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, "{\"a\": 1}");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // The caller's User-Agent takes the place of the default one.
    EXPECT_EQ(got.header("User-Agent"), "other/1");
}

// 302 belongs here because the default options follow no redirect: even with a Location it is
// reported like any other status.
TEST_F(HttpClient, StatusesOutside2xxAreErrors) {
    for (const int status : {404, 500, 302}) {
        plain_.handle([status](const Received&) {
            return Reply{status, {{"Location", "/elsewhere"}}, "no"};
        });
        try {
            fetch(get(plain_.url("/x")), {});
            FAIL() << status;
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(std::string(error.what()),
                      "Máy chủ localhost trả về lỗi HTTP " + std::to_string(status));
        }
    }
}

// The chain has two hops: /one answers with the relative "two", which resolves to /two, and that
// answers with a full address for /three.
TEST_F(HttpClient, FollowsRedirectsOnlyAsFarAsAllowed) {
    secure_.handle([&](const Received& r) {
        if (r.target == "/one") return Reply{301, {{"Location", "two"}}};
        if (r.target == "/two") return Reply{307, {{"Location", secure_.url("/three")}}};
        return Reply{200, {}, r.method + " " + r.target + " " + r.body};
    });
    Options options;
    options.max_redirects = 2;
    // Two hops are just enough. The text ends in a space because a GET has no body to put after
    // it.
    EXPECT_EQ(fetch(get(secure_.url("/one")), options), "GET /three ");
    options.max_redirects = 1;
    // With one hop allowed, /one is followed and the redirect from /two exceeds the limit.
    EXPECT_EQ(failure(get(secure_.url("/one")), options),
              "Máy chủ localhost chuyển hướng quá 1 lần");
    // With none allowed the first redirect is not followed at all, so the error is its status and
    // not the limit.
    EXPECT_EQ(failure(get(secure_.url("/one"))), "Máy chủ localhost trả về lỗi HTTP 301");
}

// After 303 the client asks again with GET and drops the body; after 307 it must repeat the method
// and the body unchanged.
TEST_F(HttpClient, RedirectsKeepOrDropThePostAsBrowsersDo) {
    secure_.handle([&](const Received& r) {
        if (r.target == "/see-other") return Reply{303, {{"Location", "/end"}}};
        if (r.target == "/temporary") return Reply{307, {{"Location", "/end"}}};
        return Reply{200, {}, r.method + ":" + r.body};
    });
    Options options;
    options.max_redirects = 5;
    EXPECT_EQ(fetch(Request{"POST", secure_.url("/see-other"), {}, "data"}, options), "GET:");
    EXPECT_EQ(fetch(Request{"POST", secure_.url("/temporary"), {}, "data"}, options), "POST:data");
}

TEST_F(HttpClient, NeverFollowsHttpsDownToHttp) {
    plain_.handle([](const Received&) { return Reply{200, {}, "plain"}; });
    secure_.handle([&](const Received&) { return Reply{302, {{"Location", plain_.url("/")}}}; });
    Options options;
    // High enough that the refusal cannot come from the redirect limit.
    options.max_redirects = 5;
    EXPECT_EQ(failure(get(secure_.url("/")), options),
              "Từ chối chuyển hướng từ https sang " + plain_.url("/"));
    // The plain server saw nothing: the redirect is refused before a connection is used.
    EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(HttpClient, HttpsOnlyRefusesPlainAddresses) {
    Options options;
    options.https_only = true;
    EXPECT_EQ(failure(get(plain_.url("/")), options),
              "Chỉ được kết nối qua https: " + plain_.url("/"));
    EXPECT_TRUE(plain_.requests().empty());
}

// Covers two separate reasons to refuse: a certificate that no trusted root vouches for, and a
// trusted one made out for another host.
TEST_F(HttpClient, RefusesUntrustedCertificatesAndOtherHostNames) {
    secure_.handle([](const Received&) { return Reply{200, {}, "secret"}; });
    // Another certificate as the only extra root: the server's is not trusted.
    set_ca_file(test::make_certificate(folder_.path(), "other.test").certificate);
    EXPECT_NE(failure(get(secure_.url("/"))).find("Lỗi kết nối an toàn với localhost"),
              std::string::npos);

    // Trusted, but made out for another name.
    const auto wrong = test::make_certificate(folder_.path(), "wrong.test");
    // The impostor's certificate is now trusted, so only the name is left to object to: it says
    // wrong.test while the address says localhost.
    set_ca_file(wrong.certificate);
    LoopbackServer impostor(wrong);
    impostor.handle([](const Received&) { return Reply{200, {}, "secret"}; });
    EXPECT_NE(failure(get(impostor.url("/"))).find("Lỗi kết nối an toàn với localhost"),
              std::string::npos);
    // The handshake fails before a request is sent, so neither handler was ever asked for its
    // body.
    EXPECT_TRUE(secure_.requests().empty());
    EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(HttpClient, CapsTheBodyAnnouncedOrStreamed) {
    const std::string body(5000, 'b');
    Options options;
    options.max_body = 4999;
    // Without chunking the length is announced up front and can be refused at once. With chunking
    // it is unknown, so the limit must be applied while the bytes arrive.
    for (const bool chunked : {false, true}) {
        plain_.handle([&body, chunked](const Received&) { return Reply{200, {}, body, chunked}; });
        EXPECT_EQ(failure(get(plain_.url("/")), options),
                  "Dữ liệu máy chủ gửi về vượt quá giới hạn 4999 byte")
            << chunked;
    }
    // The limit itself is allowed: 5000 bytes pass at 5000 and fail at 4999. The handler from the
    // last round is still set, so this body arrives in chunks.
    options.max_body = 5000;
    EXPECT_EQ(fetch(get(plain_.url("/")), options), body);
}

// The server labels its reply as gzip although the client did not ask for that. The packed bytes
// must come back untouched.
TEST_F(HttpClient, DecodesNothingItWasNotAskedTo) {
    const std::string packed = util::gzip("inside");
    plain_.handle([&](const Received&) {
        return Reply{200, {{"Content-Encoding", "gzip"}}, packed};
    });
    EXPECT_EQ(fetch(get(plain_.url("/")), {}), packed);
}

TEST_F(HttpClient, ASilentServerTimesOut) {
    // At 0.25 the wait of 2 seconds below lasts half a second of real time.
    clock::set_scale(0.25);
    plain_.handle([&](const Received&) {
        // This test does not open the gate, so the client waits for a reply that does not come.
        plain_.wait_gate("never");
        return Reply{200};
    });
    Options options;
    options.timeout = 2;
    EXPECT_EQ(failure(get(plain_.url("/")), options), "Quá 2 giây không có phản hồi từ localhost");
}

// Every byte comes well within the wait for the next one; the deadline of the whole call
// still ends it, through a redirect as well as on the first address.
TEST_F(HttpClient, ATricklingServerIsCutOffAtTheDeadline) {
    clock::set_scale(0.5);
    const std::string body(100000, 't');
    plain_.handle([&](const Received& r) {
        if (r.target == "/moved") return Reply{302, {{"Location", "/slow"}}};
        return Reply{200, {}, body, false, std::string::npos, "", std::chrono::milliseconds(20)};
    });
    Options options;
    // At a scale of 0.5 the client would allow 10 real seconds between bytes but only 1 for the
    // whole call, so the deadline is the limit that ends it.
    options.timeout = 20;
    options.deadline = 2;
    options.max_redirects = 1;
    // The second path spends its one redirect first; the same message shows that the new address
    // did not bring a new deadline.
    for (const char* path : {"/slow", "/moved"}) {
        EXPECT_EQ(failure(get(plain_.url(path)), options), "Quá 2 giây chưa tải xong từ localhost")
            << path;
    }
    clock::set_scale(1);
}

TEST_F(HttpClient, AStopEndsAWaitingDownload) {
    plain_.handle(
        [](const Received&) { return Reply{200, {}, std::string(100, 'x'), false, 10, "never"}; });
    std::string got;
    // An exception cannot leave a thread without ending the program, so it is kept here and thrown
    // again in the test's own thread.
    std::exception_ptr error;
    std::stop_source stop;
    std::thread downloader([&] {
        try {
            stream(
                get(plain_.url("/")), {}, [&](std::string_view piece) { got += piece; },
                stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Waits until the request has reached the server, so the stop meets a download under way and
    // not one that has yet to begin.
    ASSERT_TRUE(plain_.wait_for_requests(1));
    stop.request_stop();
    // `got` and `error` are written by the other thread and may be read only after the join.
    downloader.join();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), Stopped);
    EXPECT_LE(got.size(), 10u);
}

TEST_F(HttpClient, StreamsPiecesAndStopsBetweenThem) {
    plain_.handle([](const Received&) { return Reply{200, {}, std::string(40, 'x')}; });
    Options options;
    options.piece_size = 16;
    std::vector<std::size_t> sizes;
    stream(get(plain_.url("/")), options, [&](std::string_view p) { sizes.push_back(p.size()); });
    // 40 bytes in pieces of 16: two full ones and a remainder of 8.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 8}));

    std::stop_source stop;
    std::size_t pieces = 0;
    EXPECT_THROW(stream(
                     get(plain_.url("/")), options,
                     [&](std::string_view) {
                         ++pieces;
                         // Asked for from within the first piece. The client must notice before it
                         // hands over the second, so the count stays at 1.
                         stop.request_stop();
                     },
                     stop.get_token()),
                 Stopped);
    EXPECT_EQ(pieces, 1u);
}

TEST_F(HttpClient, DownloadsToAFileWithProgress) {
    const std::string body(300000, 'd');
    plain_.handle([&](const Received& r) {
        return r.target == "/file" ? Reply{200, {}, body} : Reply{404};
    });
    const auto file = folder_.path() / "download.bin";
    std::size_t reported = 0;
    // The callback gets the size of each step, not a running total, so the steps are added up and
    // must equal the body's length.
    download_to_file(get(plain_.url("/file")), {}, file, [&](std::size_t n) { reported += n; });
    EXPECT_EQ(test::read_file(file), body);
    EXPECT_EQ(reported, body.size());

    const auto missing = folder_.path() / "missing.bin";
    EXPECT_THROW(download_to_file(get(plain_.url("/nothing")), {}, missing, [](std::size_t) {}),
                 HttpStatusError);
    // An error status must not leave a file behind that could be taken for a finished download.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// These are unusable in different ways: a scheme that is not HTTP, text that is no address, an
// empty host and a local file. Only the kind of error is checked, not its wording, since failure()
// lets other exceptions through.
TEST_F(HttpClient, RefusesAddressesItCannotUse) {
    for (const char* url :
         {"ftp://localhost/x", "not a url", "https:///nohost", "file:///etc/passwd"}) {
        EXPECT_NE(failure(get(url)), "no error") << url;
    }
}

}  // namespace
}  // namespace corvane::util::http
