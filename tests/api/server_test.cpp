// The HTTP application on a real loopback server: routing, request records, reply forms,
// the catch-all error answer and the three kinds of handler, and file bodies: kept-alive
// connections, a client that leaves mid-file and a file that shrinks while it is sent.
#include "api/http/compression.hpp"
#include "api/http/file_body.hpp"
#include "api/http/file_reply.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "support/raw_connection.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/diagnostic_log.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/describe/class.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <sstream>

namespace corvane::api {

// The record behind POST /api/sample. A field wrapped in Required makes a request without it fail
// with 422; the others keep their initial value when the body leaves them out. refs stays raw
// JSON, so strings and objects may be mixed in it.
struct SampleIn {
    Required<std::string> name;
    std::int64_t count = 1;
    bool flag = false;
    std::optional<std::string> note;
    std::vector<std::string> files;
    boost::json::array refs;
};
// The description is what lets generic code find the fields by name. A field added to the struct
// has to be added here too, or it is not part of the description.
BOOST_DESCRIBE_STRUCT(SampleIn, (), (name, count, flag, note, files, refs))

struct SampleQuery {
    // The same rules for a query string, where every value arrives as text and is converted to the
    // field's type.
    Required<std::string> project_id;
    std::int64_t since = 0;
    bool video = false;
};
BOOST_DESCRIBE_STRUCT(SampleQuery, (), (project_id, since, video))

namespace {

namespace json = boost::json;

// The body is sent as a JSON string, which is why the expected answers carry quotation marks.
Response text(std::string body) {
    return json_reply(json::string(std::move(body)));
}

// The name is copied into the handler, which lives on in the router after this call.
PlainHandler plain(std::string name) {
    return [name](Request&) { return text(name); };
}

// Bytes that tell their place in the file.
std::string patterned(std::size_t size) {
    // The values repeat every 251 bytes, a prime that fits no power-of-two buffer size, so a block
    // sent twice, skipped or shifted shows up. For example byte 1 is 31 and byte 9 is 279 % 251 =
    // 28.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 % 251);
    return bytes;
}

// Built on first use: most tests of this program never send it.
const std::string& big() {
    // 32 MiB, or 33554432 bytes, the Content-Length the tests below look for. It is meant to be
    // more than a connection can hold at once, so a transfer can be caught half-way.
    static const std::string bytes = patterned(std::size_t{32} << 20);
    return bytes;
}

// One server with a route for each behaviour under test. Handlers return fixed text, echo what
// they parsed or throw, so a test can judge the server by status and body alone.
class AppServer : public test::ServerTest {
protected:
    // All routes are added before serve, which takes the application over. The order of the calls
    // matters, because the first matching route wins.
    void SetUp() override {
        ServerTest::SetUp();
        App app;
        auto& r = app.router;
        // The fixed path comes before the pattern that would also match it; the other way round
        // "special" would be taken for an id.
        r.add("GET", "/api/items/special", plain("special"));
        r.add("GET", "/api/items/{id}",
              PlainHandler([](Request& q) { return text("item " + q.param("id")); }));
        r.add("DELETE", "/api/items/{id}", plain("deleted"));
        r.add("POST", "/api/items/{id}/continue", plain("continue"));
        r.add("POST", "/api/items/action", plain("action"));
        // A path parameter also takes slashes and may be empty, unlike {id}, which covers one
        // non-empty segment.
        r.add("GET", "/api/files/{rel:path}",
              PlainHandler([](Request& q) { return text("file " + q.param("rel")); }));
        r.add("POST", "/api/sample", PlainHandler([](Request& q) {
                  const auto in = read_body<SampleIn>(q);
                  // The echo is built in the record's field order, so the tests can compare the
                  // body as text and see the defaults that were filled in.
                  json::object echo{{"name", *in.name}, {"count", in.count}, {"flag", in.flag}};
                  echo["note"] = in.note ? json::value(*in.note) : json::value(nullptr);
                  echo["files"] = json::value_from(in.files);
                  echo["refs"] = in.refs;
                  return json_reply(echo);
              }));
        r.add("GET", "/api/sample", PlainHandler([](Request& q) {
                  const auto in = read_query<SampleQuery>(q);
                  return json_reply(json::object{
                      {"project_id", *in.project_id}, {"since", in.since}, {"video", in.video}});
              }));
        r.add("GET", "/api/ok", PlainHandler([](Request&) { return json_reply(ok()); }));
        r.add("GET", "/api/ok-fields", PlainHandler([](Request&) {
                  return json_reply(ok({{"n", 3}, {"id", "abc"}, {"a", true}}));
              }));
        // The return type is written out because a lambda that only throws would be deduced to
        // return void.
        r.add("GET", "/api/refuse", PlainHandler([](Request&) -> Response {
                  throw HttpError(400, "Không được làm vậy");
              }));
        // Without a text the answer falls back to the status's standard phrase, "Not Found".
        r.add("GET", "/api/refuse-bare",
              PlainHandler([](Request&) -> Response { throw HttpError(404); }));
        // Thrown by a handler, this gives 400 with a plain text, whereas malformed fields found by
        // read_body give 422 with a list.
        r.add("GET", "/api/invalid", PlainHandler([](Request&) -> Response {
                  throw ValidationError("Tên không hợp lệ");
              }));
        r.add("GET", "/api/boom", PlainHandler([](Request&) -> Response {
                  throw std::runtime_error("Lỗi cơ sở dữ liệu — ổ đĩa đầy");
              }));
        // An empty error text still has to produce the complete 500 answer, with an empty detail.
        r.add("GET", "/api/boom-silent",
              PlainHandler([](Request&) -> Response { throw std::runtime_error(""); }));
        r.add("GET", "/api/boom-loop",
              LoopHandler([](Request&) -> boost::asio::awaitable<Response> {
                  // The co_return below is never reached, but it makes the lambda a coroutine.
                  // Without it the error would be thrown by the call itself instead of by the
                  // awaited work.
                  throw std::runtime_error("Mất kết nối với Chrome");
                  co_return Response{};
              }));
        // Beast cannot write a header field this long: the error ends the connection.
        r.add("GET", "/api/unsendable", PlainHandler([](Request&) {
                  Response response = text("x");
                  // Beast keeps a field's length in 16 bits, and 70000 is beyond that. The handler
                  // itself succeeds, so the error arises outside the part that can still answer
                  // 500.
                  response.set_header("X-Long", std::string(70000, 'x'));
                  return response;
              }));
        // The handlers copy this pointer, so the loop has to outlive the application, as the
        // fixture's runtime does.
        auto* loop = &runtime().loop;
        r.add("GET", "/api/where-plain", PlainHandler([loop](Request&) {
                  return text(loop->get_executor().running_in_this_thread() ? "loop" : "worker");
              }));
        r.add("GET", "/api/where-loop",
              LoopHandler([loop](Request&) -> boost::asio::awaitable<Response> {
                  co_return text(loop->get_executor().running_in_this_thread() ? "loop" : "worker");
              }));
        // Only the path is fixed here. The file is opened at request time, so tests that never ask
        // for it need not write 32 MiB.
        for (const char* name : {"big", "shrinking"}) {
            const auto file = install_ / (std::string(name) + ".bin");
            r.add("GET", std::string("/api/") + name, PlainHandler([file](Request& q) {
                      return file_reply(q, file, "application/octet-stream");
                  }));
        }
        // With its two quotation marks the body is 100002 bytes of almost one letter, so it
        // compresses to a small fraction.
        r.add("GET", "/api/large",
              PlainHandler([](Request&) { return text(std::string(100000, 'a')); }));
        // As long and as repetitive as the text above, so only the content type can explain a
        // different treatment.
        r.add("GET", "/api/large-picture", PlainHandler([](Request&) {
                  Response response;
                  response.set_header("Content-Type", "image/png");
                  response.body = std::string(100000, 'p');
                  return response;
              }));
        r.add("GET", "/api/where-inline", InlineHandler{[loop](Request&) {
                  return text(loop->get_executor().running_in_this_thread() ? "loop" : "worker");
              }});
        r.add("GET", "/api/inline-refuses",
              InlineHandler{[](Request&) -> Response { throw HttpError(409, "Đang bận"); }});
        // The prefix is put before each path: the empty one becomes /api/group itself and "/{gid}"
        // becomes /api/group/{gid}.
        RouteGroup group("/api/group");
        group.add("POST", "", plain("group root"));
        group.add("GET", "/{gid}", plain("group item"));
        r.include(group);
        serve(std::move(app));
    }

    // The file behind /api/big or /api/shrinking, for the tests that ask for it.
    void write_big_file(const std::string& name) {
        // Call this before the request. The contents are the shared pattern, so received bytes can
        // be compared with big().
        test::write_file(install_ / (name + ".bin"), big());
    }
};

// One request and its exact answer, shared by the routing, query and reply tests. answer stays
// empty for HEAD, which sends no body.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string answer;  // the JSON text of the body
};

TEST_F(AppServer, RoutesMatchInRegistrationOrder) {
    // A route must match in path and method. GET /api/items/action passes over the POST-only fixed
    // path and reaches {id} with "action". A path known only under other methods gives 405, an
    // unknown one 404; the empty id in /api/items/ matches nothing. %C4%91%20x is decoded to "đ x"
    // before the handler sees it.
    const std::vector<RouteCase> cases{
        {"GET", "/api/items/special", 200, "\"special\""},
        {"GET", "/api/items/a1", 200, "\"item a1\""},
        {"GET", "/api/items/%C4%91%20x", 200, "\"item đ x\""},
        {"HEAD", "/api/items/a1", 200, ""},
        {"DELETE", "/api/items/a1", 200, "\"deleted\""},
        {"POST", "/api/items/action", 200, "\"action\""},
        {"POST", "/api/items/a1/continue", 200, "\"continue\""},
        {"GET", "/api/files/a/b/c.png", 200, "\"file a/b/c.png\""},
        {"GET", "/api/files/", 200, "\"file \""},
        {"POST", "/api/group", 200, "\"group root\""},
        {"GET", "/api/group/7", 200, "\"group item\""},
        {"GET", "/api/items/a1/extra", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/nothing", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/items/", 404, R"({"detail":"Not Found"})"},
        {"PUT", "/api/items/a1", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/api/items/action", 200, "\"item action\""},
        {"GET", "/api/group", 405, R"({"detail":"Method Not Allowed"})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().send(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
    }
}

TEST_F(AppServer, PlainHandlersRunOnWorkersAndLoopAndInlineHandlersOnTheLoop) {
    // Handlers that may block belong on the workers, since one that blocked the loop would hold up
    // all connections it serves.
    EXPECT_EQ(client().get("/api/where-plain").body, "\"worker\"");
    EXPECT_EQ(client().get("/api/where-loop").body, "\"loop\"");
    EXPECT_EQ(client().get("/api/where-inline").body, "\"loop\"");
}

TEST_F(AppServer, AnInlineHandlersErrorIsAnsweredAndTheServerGoesOn) {
    // An inline handler's error is thrown on the loop's own thread; if it escaped there it could
    // end the loop, so the second request checks that it still answers.
    const auto refused = client().get("/api/inline-refuses");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"Đang bận"})");
    EXPECT_EQ(client().get("/api/where-inline").status, 200);
}

TEST_F(AppServer, AClientLeavingInTheMiddleOfAFileDoesNotEndTheServer) {
    write_big_file("big");
    // Repeated so that harm left by one broken transfer can show in the next.
    for (int i = 0; i < 3; ++i) {
        test::RawConnection connection(client().port());
        connection.send("GET /api/big HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(client().port()) + "\r\n\r\n");
        // Waiting for the first bytes makes sure the answer has begun; the connection then closes
        // at the end of each turn, with most of the file unsent.
        std::array<char, 4096> some{};
        ASSERT_GT(::recv(connection.fd(), some.data(), some.size(), 0), 0);
        // Closing with a reset makes the server's next write of the file fail at once.
        const linger reset{1, 0};
        ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // An inline route answers from the loop itself, so this shows that the loop survived.
    EXPECT_EQ(client().get("/api/where-inline").status, 200);
}

TEST_F(AppServer, FileAnswersKeepTheConnectionForTheNextRequest) {
    write_big_file("big");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(client().port()) + "\r\n";
    test::RawConnection connection(client().port());
    // Three requests go out in one write: ten bytes from the middle, a HEAD, and the last three
    // bytes with a request to close. Each answer must end exactly where its length says, or the
    // next one would start in the wrong place.
    connection.send("GET /api/big HTTP/1.1\r\n" + host + "Range: bytes=5000000-5000009\r\n\r\n" +
                    "HEAD /api/big HTTP/1.1\r\n" + host + "\r\n" + "GET /api/big HTTP/1.1\r\n" +
                    host + "Range: bytes=-3\r\nConnection: close\r\n\r\n");
    const auto reply = connection.read_until_closed(std::chrono::seconds(20));
    EXPECT_TRUE(reply.closed);
    ASSERT_EQ(test::count_answers(reply.bytes), 3) << reply.bytes.substr(0, 2000);
    // Both range answers are 206, so the only 200 marks the start of the HEAD answer.
    const auto middle = reply.bytes.find("HTTP/1.1 200");
    ASSERT_NE(middle, std::string::npos);
    // The range is inclusive at both ends: 5000000 to 5000009 is ten bytes, directly after the
    // blank line.
    EXPECT_TRUE(reply.bytes.substr(0, middle).ends_with("\r\n\r\n" + big().substr(5000000, 10)));
    // The search starts at the second answer, because the first one is a 206 as well.
    const auto last = reply.bytes.find("HTTP/1.1 206", middle);
    ASSERT_NE(last, std::string::npos);
    const std::string head = reply.bytes.substr(middle, last - middle);
    // HEAD states the full length, 32 × 1048576, and the check below makes sure no body follows
    // it.
    EXPECT_NE(head.find("Content-Length: 33554432\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    // A range of -3 means the last three bytes, not a start position.
    EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n" + big().substr(big().size() - 3)));
}

TEST_F(AppServer, AFileOutOfThePageCacheArrivesWhole) {
    write_big_file("big");
    // Pieces not in the page cache are sent from the workers.
    const util::files::Fd file = util::files::open_fd(install_ / "big.bin", O_RDONLY);
    // The file is flushed before its pages are dropped, because the kernel does not discard pages
    // still waiting to be written.
    ASSERT_TRUE(file.valid());
    ::fdatasync(file.get());
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
    // A file system in memory (tmpfs) keeps every page.
    if (in_page_cache(file.get(), 0, big().size())) GTEST_SKIP() << "the file stays in memory";
    // The check above asks about the whole file, this one about its first byte: if that were
    // cached, the first piece would not take the way under test.
    EXPECT_FALSE(in_page_cache(file.get(), 0, 1)) << "the first piece would be sent by the loop";
    const auto reply = client().get("/api/big");
    EXPECT_EQ(reply.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print 32 MiB twice.
    EXPECT_TRUE(reply.body == big());
}

TEST_F(AppServer, AFileThatShrinksWhileSentEndsTheConnectionShortOfItsLength) {
    write_big_file("shrinking");
    test::RawConnection connection(client().port());
    connection.send("GET /api/shrinking HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(client().port()) + "\r\n\r\n");
    // The file is cut to its first 1 MiB, far below the length already promised.
    constexpr std::size_t kKept = 1 << 20;
    // The answer has begun; the rest waits in the connection, which this client does not read.
    std::array<char, 4096> some{};
    // The cut has to come after the header has gone out; otherwise the server would see the small
    // file and announce its real size.
    const ssize_t first = ::recv(connection.fd(), some.data(), some.size(), 0);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::truncate((install_ / "shrinking.bin").c_str(), kKept), 0);
    const auto rest = connection.read_until_closed(std::chrono::seconds(20));
    EXPECT_TRUE(rest.closed);
    // The bytes read before the cut belong to the same answer and are put back in front.
    const std::string bytes =
        std::string(some.data(), static_cast<std::size_t>(first)) + rest.bytes;
    const auto body_at = bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_NE(bytes.substr(0, body_at).find("Content-Length: 33554432"), std::string::npos);
    const std::string body = bytes.substr(body_at + 4);
    const std::string& whole = big();
    // The promised length cannot be met any more. Closing early is how the client learns that the
    // body is incomplete.
    EXPECT_LT(body.size(), whole.size());
    // What the file still holds arrives as it is. Bytes past its new end that were on their way
    // already come from the page cache as the cut left them: the old bytes, or zeros.
    EXPECT_TRUE(body.substr(0, kKept) == whole.substr(0, std::min(body.size(), kKept)));
    // Beyond the cut each byte may be the old one or zero, but nothing else. If less than 1 MiB
    // arrived, the loop does not run and the comparison above covers all there is.
    for (std::size_t i = kKept; i < body.size(); ++i) {
        ASSERT_TRUE(body[i] == whole[i] || body[i] == '\0') << "byte " << i;
    }
    // The broken transfer costs only its own connection.
    EXPECT_EQ(client().get("/api/where-inline").status, 200);
}

// The content of one gzip member.
std::string gunzip(const std::string& data) {
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only, so a bare
    // zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // The output must fit in one go, because Z_FINISH is called once; 1 MiB is ample for the
    // 100002 bytes of the test.
    std::string out(std::size_t{1} << 20, '\0');
    // zlib's input pointer is not const by default, though inflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer is cut to the bytes produced, or the comparison would include the trailing zeros.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
    // Names are compared whole and without regard to case, so "GZIP" counts but "gzipped" does
    // not. A weight of zero means refusal, however many decimals it is written with.
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},
        {"gzip, deflate, br, zstd", true},
        {"deflate, GZIP;q=0.5", true},
        {"identity, gzip ; q=1", true},
        {"br", false},
        {"", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"x-gzip2, gzipped", false},
    };
    for (const auto& [value, accepted] : cases)
        EXPECT_EQ(accepts_gzip(value), accepted) << value;
}

TEST_F(AppServer, LargeAnswersTravelCompressedToClientsThatTakeGzip) {
    // Without an Accept-Encoding header the answer is the plain form, which the compressed one is
    // compared with.
    const auto identity = client().get("/api/large");
    EXPECT_FALSE(identity.header("Content-Encoding"));
    const auto packed = client().get("/api/large", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    // Vary tells caches that the answer depends on the request's header, so a compressed copy is
    // not handed to a client that cannot read it.
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed.header("Content-Type"), identity.header("Content-Type"));
    // The limit is about 10000 bytes, which a run of one letter stays far below.
    EXPECT_LT(packed.body.size(), identity.body.size() / 10);
    EXPECT_EQ(gunzip(packed.body), identity.body);

    // Naming gzip with weight zero must count as a refusal and not as a mention.
    const auto refused = client().get("/api/large", {{"Accept-Encoding", "gzip;q=0"}});
    EXPECT_FALSE(refused.header("Content-Encoding"));
    EXPECT_EQ(refused.body, identity.body);
    // The body is nine bytes long, too short to be worth packing even for a client that takes
    // gzip.
    const auto small = client().get("/api/items/a1", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(small.header("Content-Encoding"));
    EXPECT_EQ(small.body, "\"item a1\"");
    // This body would shrink as well as the text does, so its full size shows that the image type
    // is left out.
    const auto picture = client().get("/api/large-picture", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(picture.header("Content-Encoding"));
    EXPECT_EQ(picture.body.size(), 100000u);
}

// name is only the label a failure prints, since all cases go to the same route.
struct BodyCase {
    std::string name;
    std::string body;
    int status;
    std::string answer;
};

TEST_F(AppServer, BodiesAreReadIntoTheirRecords) {
    // A wrong type is never converted: "3" is no integer and 1 is no boolean. All wrong fields are
    // reported in one answer, in field order, and a list item adds its index, so the 3 in ["x",3]
    // is at position 1. A required field that is null counts as a wrong type, not as missing. An
    // absent body differs from one that is not JSON.
    const std::vector<BodyCase> cases{
        {"all defaults", R"({"name":"a"})", 200,
         R"({"name":"a","count":1,"flag":false,"note":null,"files":[],"refs":[]})"},
        {"extra members ignored", R"({"name":"a","extra":{"x":1},"count":4})", 200,
         R"({"name":"a","count":4,"flag":false,"note":null,"files":[],"refs":[]})"},
        {"null for a nullable field", R"({"name":"a","note":null})", 200,
         R"({"name":"a","count":1,"flag":false,"note":null,"files":[],"refs":[]})"},
        {"mixed refs forms", R"({"name":"a","refs":["p.png",{"path":"q.png","role":"ref"}]})", 200,
         R"({"name":"a","count":1,"flag":false,"note":null,"files":[],)"
         R"("refs":["p.png",{"path":"q.png","role":"ref"}]})"},
        {"missing field", R"({"count":2})", 422,
         R"({"detail":[{"loc":["body","name"],"msg":"Thiếu trường bắt buộc","type":"missing"}]})"},
        {"null for a required field", R"({"name":null})", 422,
         R"({"detail":[{"loc":["body","name"],"msg":"Phải là chuỗi","type":"string_type"}]})"},
        {"wrong types", R"({"name":5,"count":"3","flag":1})", 422,
         R"({"detail":[{"loc":["body","name"],"msg":"Phải là chuỗi","type":"string_type"},)"
         R"({"loc":["body","count"],"msg":"Phải là số nguyên","type":"int_type"},)"
         R"({"loc":["body","flag"],"msg":"Phải là true hoặc false","type":"bool_type"}]})"},
        {"list item of the wrong type", R"({"name":"a","files":["x",3]})", 422,
         R"({"detail":[{"loc":["body","files",1],"msg":"Phải là chuỗi","type":"string_type"}]})"},
        {"not a list", R"({"name":"a","refs":"p.png"})", 422,
         R"({"detail":[{"loc":["body","refs"],"msg":"Phải là danh sách","type":"list_type"}]})"},
        {"non-JSON body", "{name: a", 422,
         R"({"detail":[{"loc":["body"],"msg":"Nội dung không phải JSON hợp lệ",)"
         R"("type":"json_invalid"}]})"},
        {"no body", "", 422,
         R"({"detail":[{"loc":["body"],"msg":"Thiếu trường bắt buộc","type":"missing"}]})"},
        {"not an object", R"(["a"])", 422,
         R"({"detail":[{"loc":["body"],"msg":"Nội dung phải là một đối tượng JSON",)"
         R"("type":"object_type"}]})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().post("/api/sample", c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.answer) << c.name;
    }
}

TEST_F(AppServer, QueryParametersAreReadIntoTheirRecords) {
    // Here text is converted, unlike in a body: "-4" becomes a number and "true" a boolean, while
    // "1.5" and "maybe" are refused together in one answer. A plus sign and %20-style escapes are
    // both decoded, so "d%E1%BB%B1+%C3%A1n" reads "dự án". Errors name "query" as their place.
    const std::vector<RouteCase> cases{
        {"GET", "/api/sample?project_id=p1", 200, R"({"project_id":"p1","since":0,"video":false})"},
        {"GET", "/api/sample?project_id=d%E1%BB%B1+%C3%A1n&since=-4&video=true", 200,
         R"({"project_id":"dự án","since":-4,"video":true})"},
        {"GET", "/api/sample", 422,
         R"({"detail":[{"loc":["query","project_id"],"msg":"Thiếu trường bắt buộc",)"
         R"("type":"missing"}]})"},
        {"GET", "/api/sample?project_id=p&since=1.5&video=maybe", 422,
         R"({"detail":[{"loc":["query","since"],"msg":"Phải là số nguyên","type":"int_type"},)"
         R"({"loc":["query","video"],"msg":"Phải là true hoặc false","type":"bool_type"}]})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().send(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.target;
    }
}

TEST_F(AppServer, ReplyFormsKeepTheirKeysInOrder) {
    // Bodies are compared as text, so a changed key order fails. Deliberate refusals carry only a
    // detail; unexpected errors answer 500 and add "ok":false, with the same form from a plain
    // handler and from a coroutine.
    const std::vector<RouteCase> cases{
        {"GET", "/api/ok", 200, R"({"ok":true})"},
        {"GET", "/api/ok-fields", 200, R"({"ok":true,"n":3,"id":"abc","a":true})"},
        {"GET", "/api/refuse", 400, R"({"detail":"Không được làm vậy"})"},
        {"GET", "/api/refuse-bare", 404, R"({"detail":"Not Found"})"},
        {"GET", "/api/invalid", 400, R"({"detail":"Tên không hợp lệ"})"},
        {"GET", "/api/boom", 500, R"({"ok":false,"detail":"Lỗi cơ sở dữ liệu — ổ đĩa đầy"})"},
        {"GET", "/api/boom-silent", 500, R"({"ok":false,"detail":""})"},
        {"GET", "/api/boom-loop", 500, R"({"ok":false,"detail":"Mất kết nối với Chrome"})"},
    };
    for (const auto& c : cases) {
        const auto reply = client().send(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.target;
        // Errors are JSON too, so a client can parse any of these answers in one way.
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.target;
    }
}

TEST_F(AppServer, AnUnhandledErrorIsLoggedAndTheNextRequestIsServed) {
    std::ostringstream log;
    // The log's destination is shared by the whole process, and the sink keeps a reference to the
    // local stream.
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    EXPECT_EQ(client().get("/api/boom").status, 500);
    EXPECT_EQ(client().get("/api/items/a1").body, "\"item a1\"");
    // The line names the method, the target, the exception's type and its text, which the client
    // sees only in part.
    EXPECT_NE(log.str().find("api ERROR: GET /api/boom: std::runtime_error: Lỗi cơ sở dữ liệu"),
              std::string::npos)
        << log.str();
    // The log goes back to stderr before the local stream is destroyed. The checks above are
    // EXPECTs, which do not leave the test early and skip this.
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
}

TEST_F(AppServer, AnErrorThatEndsAConnectionIsLoggedAndTheServerGoesOn) {
    std::ostringstream log;
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    // The connection closes without an answer, so the client has no status to report and throws.
    EXPECT_ANY_THROW(client().get("/api/unsendable"));
    EXPECT_EQ(client().get("/api/items/a1").body, "\"item a1\"");
    // The connection has left the server's books: the server still stops.
    EXPECT_TRUE(stop_server(std::chrono::seconds(10)));
    // Read after the stop, when no connection can still be writing its line.
    const std::string text = log.str();
    EXPECT_NE(text.find("api ERROR: serving a connection: "), std::string::npos) << text;
    // Only the end of the type name is matched, because the exception is thrown inside a wrapper
    // type whose full name may vary.
    EXPECT_NE(text.find("length_error>: field value too large\n"), std::string::npos) << text;
    // As in the test above, the sink must not outlive the stream it writes to.
    util::diag::write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
}

}  // namespace
}  // namespace corvane::api
