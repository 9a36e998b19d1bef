// The message text, the send call, how refused sends are read and told, file identities and
// hopeless answers: the parts of sending and waiting that need no page.
#include "engine/muse/message.hpp"
#include "engine/muse/client.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/page_records.hpp"
#include "support/engine_env.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

namespace json = boost::json;
using engine::muse::_att;
using engine::muse::build_message;
using engine::muse::media_key;
using engine::muse::MediaItem;
using engine::muse::MuseClient;
using engine::muse::NoMediaReply;
using engine::muse::send_result_of;

TEST(BuildMessage, PutsTheKindAndRatioLineBeforeThePrompt) {
    struct Case {
        const char* kind;
        const char* ratio;
        const char* prompt;
        const char* text;
    };
    // The prompt loses its outer blanks, the wide space U+3000 included, but keeps inner line
    // breaks. Kinds match exactly: "Image" and "poster" both get the video wording. A ratio
    // without a known orientation, such as 21:9, gets no orientation word. A blank prompt leaves
    // the heading and its line break.
    const Case cases[] = {
        {"image", "9:16", "  \n mèo ngủ\ntrên ghế \t\n",
         "[Tạo ảnh · tỷ lệ 9:16 dọc]\nmèo ngủ\ntrên ghế"},
        {"video", "4:3", "x", "[Tạo video · tỷ lệ 4:3 ngang]\nx"},
        {"video", "16:9", "x", "[Tạo video · tỷ lệ 16:9 ngang]\nx"},
        {"image", "1:1", "x", "[Tạo ảnh · tỷ lệ 1:1 vuông]\nx"},
        {"image", "3:4", "x", "[Tạo ảnh · tỷ lệ 3:4 dọc]\nx"},
        {"image", "21:9", "x", "[Tạo ảnh · tỷ lệ 21:9]\nx"},
        {"Image", "9:16", "x", "[Tạo video · tỷ lệ 9:16 dọc]\nx"},
        {"poster", "9:16", "x", "[Tạo video · tỷ lệ 9:16 dọc]\nx"},
        {"remix", "9:16", "đổi nền",
         "[Remix video · tỷ lệ 9:16 dọc · tạo video mới dựa trên video tham chiếu đính kèm]\n"
         "đổi nền"},
        {"image", "9:16", " \u3000\n", "[Tạo ảnh · tỷ lệ 9:16 dọc]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_message(c.kind, c.prompt, c.ratio), c.text) << c.kind << " " << c.ratio;
}

TEST(SendExpression, IsPlainAsciiWithTheAttachmentsInRecordOrder) {
    // The explicit length 2 makes the data exactly the bytes 01 02, which is "AQI=" in base64. The
    // first attachment names no kind and becomes an "image".
    const std::vector atts{_att("ảnh 1.png", std::string("\x01\x02", 2), "image/png"),
                           _att("clip.mp4", "abc", "video/mp4", "video")};
    EXPECT_EQ(engine::muse::send_expression("Xin chào\n\"Muse\"", atts, std::nullopt),
              R"(window.__cv.send("Xin ch\u00e0o\n\"Muse\"", [{"kind": "image", )"
              R"("filename": "\u1ea3nh 1.png", "mimeType": "image/png", "dataBase64": "AQI="}, )"
              R"({"kind": "video", "filename": "clip.mp4", "mimeType": "video/mp4", )"
              R"("dataBase64": "YWJj"}], null))");
    EXPECT_EQ(engine::muse::send_expression("hi", {}, std::string("t-1")),
              R"(window.__cv.send("hi", [], "t-1"))");
}

TEST(SendResult, TransportFailureIsASendFailedWithoutAnotherKindOfError) {
    struct Case {
        const char* answer;
        bool transport;
    };
    // Counts as a transport failure when the reason is "send_failed", `ok` is not true and the
    // error names no kind other than "transport". A missing, null or empty error therefore counts,
    // while a "policy" error, or another reason with a transport error, does not.
    const Case cases[] = {
        {R"({"ok":false,"reason":"send_failed","error":{"kind":"transport","name":"TypeError"}})",
         true},
        {R"({"ok":false,"reason":"send_failed"})", true},
        {R"({"ok":false,"reason":"send_failed","error":null})", true},
        {R"({"ok":false,"reason":"send_failed","error":{}})", true},
        {R"({"reason":"send_failed"})", true},
        {R"({"ok":false,"reason":"send_failed","error":{"kind":"policy"}})", false},
        {R"({"ok":true,"reason":"send_failed"})", false},
        {R"({"ok":false,"reason":"rejected","error":{"kind":"transport"}})", false},
        {R"({})", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MuseClient::_transport_failed(send_result_of(json::parse(c.answer))), c.transport)
            << c.answer;
    }
}

class SendError : public EngineTest {
protected:
    std::string text_of(const char* answer, std::string_view what = "yêu cầu") {
        // _send_error returns the error instead of throwing it, and the text is copied into the
        // string before that temporary ends.
        return client_._send_error(send_result_of(json::parse(answer)), what).what();
    }

    // Declared before the client, which takes its executor, so the pool is destroyed after it.
    boost::asio::thread_pool workers_{1};
    MuseClient client_{"0123456789ab", workers_.get_executor()};
};

TEST_F(SendError, QuotesTheRecordOrNamesTheTouchVpn) {
    const char* failed = R"({"ok": false, "reason": "send_failed", "error": null})";
    const char* refused =
        R"({"ok":false,"sessionId":null,"reason":"rejected","error":{"kind":"policy","name":"Từ chối"}})";
    EXPECT_EQ(text_of(refused),
              "Muse không nhận yêu cầu: {\"ok\": false, \"sessionId\": null, \"reason\": "
              "\"rejected\", \"error\": {\"kind\": \"policy\", \"name\": \"Từ chối\"}}");
    EXPECT_EQ(text_of("null"), "Muse không nhận yêu cầu: null");
    EXPECT_EQ(text_of(failed, "câu trả lời"),
              "Muse không nhận câu trả lời: {\"ok\": false, \"reason\": \"send_failed\", "
              "\"error\": null}");

    // An empty location is shown as "Best Choice".
    client_.set_vpn(true, "");
    EXPECT_EQ(text_of(failed),
              "Muse không nhận yêu cầu khi đang bật Touch VPN (Best Choice) — tắt VPN hoặc đổi "
              "vị trí khác trong Cài đặt rồi chạy lại");
    client_.set_vpn(true, "United States - Miami");
    EXPECT_EQ(text_of(failed, "câu trả lời"),
              "Muse không nhận câu trả lời khi đang bật Touch VPN (United States - Miami) — tắt "
              "VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại");
    // The VPN is still on, but this refusal is no transport failure, so the message keeps quoting
    // the record.
    EXPECT_EQ(text_of(R"({"ok":false,"reason":"busy"})"),
              "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"busy\"}");
    EXPECT_EQ(text_of("null"), "Muse không nhận yêu cầu: null");
}

TEST_F(SendError, LeavesOutSecretsAndAddressesAndStaysShort) {
    // accessToken, headers and retryUrl are left out although their values look harmless, so names
    // count as well as values. The other dropped values hold an address, a bearer token or a JWT.
    // Lists are filtered item by item, and `during` stays even though it contains the letters
    // "uri".
    EXPECT_EQ(text_of(R"({"ok":false,"reason":"denied","error":{"kind":"auth",)"
                      R"("accessToken":"abc","headers":{"x":"y"},"retryUrl":"/again",)"
                      R"("detail":"https://muse.example.com/x?sig=1","note":"Bearer abc.def",)"
                      R"("jwt":"eyJhbGciOi.eyJzdWIiOi.sig","list":["ok","http://a/b"],)"
                      R"("during":"giữ lại"}})"),
              "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"denied\", \"error\": "
              "{\"kind\": \"auth\", \"list\": [\"ok\"], \"during\": \"giữ lại\"}}");

    const std::string long_reason(2000, 'x');
    const std::string text = text_of(("{\"reason\":\"" + long_reason + "\"}").c_str());
    // The opening {"reason": " takes 12 characters, and 488 more make 500. The rest, closing quote
    // and brace included, gives way to the ellipsis.
    EXPECT_EQ(text, "Muse không nhận yêu cầu: {\"reason\": \"" + std::string(488, 'x') + "…");
}

TEST(MediaKey, IsThePathAndTheSizeOrNone) {
    EXPECT_EQ(media_key(MediaItem{"/workspace/outputs/a.png", 1234, "image", "image/png"}),
              "/workspace/outputs/a.png|1234");
    // An unknown size is written as "None", which keeps it apart from a known size of 0 on the
    // next line.
    EXPECT_EQ(media_key(MediaItem{"/b.mp4", std::nullopt, "video", ""}), "/b.mp4|None");
    EXPECT_EQ(media_key(MediaItem{"/c.png", 0, "image", ""}), "/c.png|0");
}

TEST(NoMediaReplyTest, IsHopelessOnlyForTheWordsOfTheLastReply) {
    struct Case {
        const char* reply;
        bool hopeless;
    };
    // Letter case is ignored, also for accented Vietnamese capitals such as "HẠN MỨC", so plain
    // ASCII lowering would not be enough. An ordinary question or an empty reply leaves room for
    // another try.
    const Case cases[] = {
        {"Bạn muốn ảnh theo phong cách nào?", false},
        {"", false},
        {"Reached your usage LIMIT for today", true},
        {"Bạn đã dùng hết HẠN MỨC tuần này", true},
        {"GIỚI HẠN đã tới", true},
        {"This model is not available in your REGION", true},
        {"Tính năng chưa được hỗ trợ ở KHU VỰC của bạn", true},
        {"error: NOT_AVAILABLE", true},
        {"Out of budget", true},
        {"quota exceeded", true},
        {"Dịch vụ không khả dụng", true},
        {"service unavailable", true},
    };
    for (const auto& c : cases) {
        // The reply decides `hopeless` alone; the message text is passed through unchanged.
        const NoMediaReply error("Muse trả lời nhưng không có file: x", c.reply);
        EXPECT_EQ(error.hopeless, c.hopeless) << c.reply;
        EXPECT_STREQ(error.what(), "Muse trả lời nhưng không có file: x");
    }
}

}  // namespace
}  // namespace corvane::test
