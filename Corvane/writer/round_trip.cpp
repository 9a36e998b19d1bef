/*
 * Sends one message into a new chat, polls until the answer is there and returns it with the
 * conversation's id. ask_on drives everything through the page: it lists the conversations,
 * refuses approvals while its own is running, and otherwise reads the history for text. The small
 * helpers build the script calls and pick values out of their answers. last_send is shared with
 * other code, and its entry for the account sets which approvals are refused.
 */
#include "writer/round_trip.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "writer/reply_parser.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::writer {
namespace {

namespace json = boost::json;
namespace muse = engine::muse;
using engine::muse::js_arg;

constexpr double kListLimit = 30;
constexpr double kHistoryLimit = 40;
constexpr double kRenameLimit = 20;

std::int64_t now_ms() {
    // The clock counts seconds with a fraction: 12.3456 becomes 12345 ms.
    return static_cast<std::int64_t>(std::floor(util::clock::now() * 1000));
}

// Whether the page's list shows the conversation running; one it does not list is not.
bool running_in(const json::value& listed, const std::string& session_id) {
    for (const auto& entry : muse::chat_entries_of(listed)) {
        if (entry.id == session_id) return entry.status == "running";
    }
    return false;
}

// Muse's own text in the conversation's history.
std::string reply_in(const json::value& answer) {
    return reply_text(muse::history_of(answer).record.at("events").as_array());
}

std::string history_call(const std::string& session_id) {
    return "window.__cv.history(" + js_arg(session_id) + ", 50)";
}

// The title is cut before js_arg quotes it, so the limit counts the title's own characters and
// cannot split an escape.
std::string rename_call(const std::string& session_id, const std::string& title) {
    return "window.__cv.renameSession(" + js_arg(session_id) + ", " +
           js_arg(util::utf8::cut(title, 120)) + ")";
}

Chat chat_of(std::string session_id, std::string reply) {
    Chat chat;
    chat.session_id = std::move(session_id);
    chat.reply = std::move(reply);
    return chat;
}

}  // namespace

// acc, text and title are taken by value because the coroutine uses them after suspending; page
// and last_send are references and must live until it has finished.
boost::asio::awaitable<Chat> ask_on(muse::MusePage& page, LastSend& last_send, std::string acc,
                                    std::string text, std::string title) {
    // Noted before the send, so approval requests that the message sets off are not older than the
    // noted time. The entry stays even if the send is refused.
    last_send[acc] = now_ms();
    // Each awaited call is named first. See docs/DEVELOPING.md, coroutine pitfalls.
    auto sending = page._send(std::move(text), std::vector<muse::Attachment>(), std::nullopt);
    const muse::SendResult sent = co_await std::move(sending);
    // An id is required as well as ok, since the polling finds the conversation by it.
    if (!sent.ok || sent.sessionId.empty()) {
        throw api::HttpError(400, page._send_error(sent).what());
    }
    const std::string session_id = sent.sessionId;
    // Starts after the send has returned, so the time the send took does not count against
    // ANSWER_LIMIT.
    const util::clock::Stopwatch since_send;
    db::log("[Viết kịch bản] Đã gửi yêu cầu cho Muse (chat " + util::utf8::cut(session_id, 8) +
            ")");
    bool seen_run = false;
    std::string reply;
    while (since_send.seconds() < ANSWER_LIMIT) {
        co_await util::clock::sleep(POLL_EVERY);
        auto listing = page._js("window.__cv.sessions()", kListLimit);
        const json::value listed = co_await std::move(listing);
        if (running_in(listed, session_id)) {
            seen_run = true;
            // The entry is read again at each look. With a send at 1000000 ms, requests from
            // 995000 ms on are refused.
            auto denying = page.deny_approvals(last_send[acc] - APPROVAL_MARGIN_MS);
            co_await std::move(denying);
            // While the run goes on the history is not read, so half-written text is not taken for
            // the answer.
            continue;
        }
        auto reading = page._js(history_call(session_id), kHistoryLimit);
        const json::value history = co_await std::move(reading);
        reply = reply_in(history);
        // Once a run was seen, text counts at the first look that finds it over. Otherwise, with
        // looks 2.5 s apart, the fifth look at about 12.5 s is the earliest that can accept it.
        if (!reply.empty() && (seen_run || since_send.seconds() > UNSEEN_RUN_WAIT)) break;
    }
    if (reply.empty()) throw api::HttpError(400, "Muse chưa trả lời sau 4 phút — thử lại sau");
    if (!title.empty()) {
        // The lambda captures by reference, which holds because the co_await ends within the same
        // full expression that owns the lambda.
        const auto failure = co_await util::caught([&]() -> boost::asio::awaitable<void> {
            auto renaming = page._js(rename_call(session_id, title), kRenameLimit);
            co_await std::move(renaming);
        }());
        // A failed rename must not lose the answer, but a cancellation still has to reach the
        // caller.
        co_await util::rethrow_if_cancelled(failure);
    }
    co_return chat_of(session_id, std::move(reply));
}

}  // namespace corvane::writer
