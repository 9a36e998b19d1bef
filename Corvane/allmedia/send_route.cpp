/*
 * Checks the message before it asks for the account's client, then packs the references on the
 * workers and sends everything through the page. An empty conversation id is turned into none
 * early on, and the acceptance check and the reply rely on that. A reference refused in packing or
 * a message that was not accepted becomes a 400 reply; other exceptions pass through unchanged.
 */
#include "allmedia/send_route.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "engine/muse/budget.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/message.hpp"
#include "engine/muse/page_values.hpp"
#include "engine/muse/ref_packing.hpp"
#include "util/async.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

#include <boost/describe/class.hpp>

#include <optional>

namespace corvane::allmedia {

struct SendIn {
    api::Required<std::string> account_id;
    std::optional<std::string> session_id;
    std::string mode = "chat";
    std::string ratio = "9:16";
    std::string text;
    std::vector<std::string> refs;
};
BOOST_DESCRIBE_STRUCT(SendIn, (), (account_id, session_id, mode, ratio, text, refs))

namespace {

using engine::muse::Attachment;
using engine::muse::RefItem;
using Packed = std::pair<std::vector<Attachment>, std::vector<std::string>>;

// The message text: a kind line before the text for an image or video request.
std::string message_text(const SendIn& in, const std::string& text) {
    // Any other mode, unknown ones included, sends the text as it is, even empty when only
    // references were given.
    if (in.mode != "image" && in.mode != "video") return text;
    return engine::muse::build_message(
        in.mode, text.empty() ? "Làm theo tham chiếu đính kèm" : text, in.ratio);
}

// A known conversation may be answered without an id, but a new one must bring its own. Once this
// holds, either the result or session_id has the id that the reply needs.
bool accepted(const engine::muse::SendResult& r, const std::optional<std::string>& session_id) {
    return engine::muse::truthy(r.record) && r.ok && (!r.sessionId.empty() || session_id);
}

json::object sent_reply(std::string session_id) {
    return api::ok({{"session_id", json::value(std::move(session_id))}});
}

}  // namespace

std::vector<RefItem> send_refs(const std::vector<std::string>& paths) {
    std::vector<RefItem> refs;
    for (const auto& path : paths)
        refs.push_back({path, engine::muse::is_video(path) ? "video" : "ref", ""});
    // Paths that drop out here no longer count: a send without text whose paths all drop out is
    // refused as empty.
    return engine::muse::existing_refs(std::move(refs));
}

asio::awaitable<api::Response> send(MediaBrowser& browser, api::Request& request) {
    const auto in = api::read_body<SendIn>(request);
    const std::string& account_id = *in.account_id;
    const std::string stripped = util::utf8::strip(in.text);
    auto refs = send_refs(in.refs);
    if (stripped.empty() && refs.empty()) throw api::HttpError(400, "Chưa nhập nội dung");
    std::string text = message_text(in, stripped);
    // An empty id starts a new conversation, as none does.
    std::optional<std::string> session_id;
    if (in.session_id && !in.session_id->empty()) session_id = *in.session_id;

    const auto page = co_await browser._client(account_id);
    Packed packed;
    // The lambda is a temporary that its coroutine still refers to; awaiting within the same
    // expression keeps it alive until the packing ends.
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        packed = co_await engine::muse::pack_on(browser.workers(), std::move(refs));
    }());
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const engine::muse::GenerationError& refused) {
            throw api::HttpError(400, refused.what());
        }
    }
    if (!packed.second.empty()) {
        db::log("[All Media] Tham chiếu quá nặng → đã tự thu nhỏ: " +
                util::join(packed.second, "; "));
    }
    // In milliseconds, so 12.5 seconds become 12500. Noted before the send, and therefore kept
    // when the send fails.
    browser._last_send()[account_id] = static_cast<std::int64_t>(browser.now() * 1000);
    const auto r = co_await page->_send(std::move(text), std::move(packed.first), session_id);
    if (!accepted(r, session_id)) throw api::HttpError(400, page->_send_error(r).what());
    co_return api::json_reply(sent_reply(!r.sessionId.empty() ? r.sessionId : *session_id));
}

}  // namespace corvane::allmedia
