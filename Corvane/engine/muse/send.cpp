// Sending messages: one resend after a page refresh when the page's connection broke, and
// the texts of refused sends.
#include "engine/muse/client.hpp"
#include "engine/muse/message.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "engine/muse/ref_packing.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

#include <boost/regex.hpp>

namespace corvane::engine::muse {
namespace {

constexpr double kSendLimit = 120;
constexpr std::size_t kRefusalLength = 500;

// Members of a refusal that may carry credentials or addresses: the text goes to the task's
// message, the activity log and the local API's replies.
bool sensitive_key(std::string_view key) {
    // Most words match anywhere in the name, so "accessToken" and "image_url" both go. Those in
    // the last group must be the whole name: "key" goes, "keyboard" stays.
    static const boost::regex pattern(
        R"(token|secret|passw|cookie|credential|signature|header|api[-_]?key|authoriz|url|href|^(auth|uri|key|sig)$)",
        boost::regex::icase);
    return boost::regex_search(key.begin(), key.end(), pattern);
}

// Catches by its beginning a value whose key looks harmless: a link, an authorization value or a
// JWT. A link in the middle of a sentence is kept.
bool sensitive_text(std::string_view text) {
    static const boost::regex pattern(
        R"(^\s*((https?|wss?|ftp)://|bearer\s|basic\s|eyJ[\w-]+\.[\w-]+\.))", boost::regex::icase);
    return boost::regex_search(text.begin(), text.end(), pattern);
}

bool sensitive(const json::value& value) {
    return value.is_string() && sensitive_text(value.get_string());
}

// The record without its sensitive members, keys in the page's order.
json::value cleaned(const json::value& value) {
    if (value.is_object()) {
        json::object out;
        for (const auto& [key, member] : value.get_object()) {
            // A member goes when either its key or its own text matches. What stays is cleaned in
            // turn, so nested records and lists get the same test at every depth.
            if (!sensitive_key(key) && !sensitive(member)) out[key] = cleaned(member);
        }
        return out;
    }
    if (value.is_array()) {
        json::array out;
        for (const auto& item : value.get_array()) {
            if (!sensitive(item)) out.push_back(cleaned(item));
        }
        return out;
    }
    return value;
}

// Cleaning comes before cutting, so the limit is spent only on text that may be shown. A text of
// exactly 500 characters is kept whole; a longer one gets its first 500 and an ellipsis.
std::string refusal_text(const json::value& record) {
    const std::string text = util::json_text(cleaned(record), util::kJsonUnicode);
    if (util::utf8::length(text) <= kRefusalLength) return text;
    return util::utf8::cut(text, kRefusalLength) + "…";
}

// A send refused for want of a login is a lost login, not a failed request: the task waits
// for an account instead of spending a try.
[[noreturn]] void refuse(const MuseClient& client, const SendResult& r, std::string_view what) {
    if (!r.ok && (r.reason == "http_401" || r.reason == "http_403"))
        throw NotLoggedIn(std::string(SESSION_OVER));
    // AnswerLost carries the same text as the plain error, but its own type lets a caller tell a
    // lost answer from a refusal.
    if (r.reason == "answer_lost") throw AnswerLost(client._send_error(r, what).what());
    throw client._send_error(r, what);
}

}  // namespace

// Decides whether _send may repeat the message. Only a "send_failed" refusal counts, and only when
// it gives no error or one whose `kind` is "transport". An error of another kind, or one that is a
// plain text, means no resend, and so does an answer of null or an empty record.
bool MuseClient::_transport_failed(const SendResult& r) {
    if (!truthy(r.record) || !r.record.is_object()) return false;
    if (r.ok || r.reason != "send_failed") return false;
    const auto* error = r.record.get_object().if_contains("error");
    if (!error || !truthy(*error)) return true;
    const auto* kind = error->is_object() ? error->get_object().if_contains("kind") : nullptr;
    return kind && *kind == "transport";
}

GenerationError MuseClient::_send_error(const SendResult& r, std::string_view what) const {
    const std::string refused = "Muse không nhận " + std::string(what);
    // With the VPN on, a failed send gets advice about the VPN in place of the page's record,
    // which is not quoted then.
    if (vpn_ && r.record.is_object() && r.reason == "send_failed") {
        const std::string where = vpn_location_.empty() ? std::string(vpn::BEST) : vpn_location_;
        return GenerationError(refused + " khi đang bật Touch VPN (" + where +
                               ") — tắt VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại");
    }
    return GenerationError(refused + ": " + refusal_text(r.record));
}

// The lock covers one call and is given back on return. refresh_session takes send_lock as well,
// so _send must not hold it between its two tries.
asio::awaitable<SendResult> MuseClient::send_once(std::string expression) {
    const auto guard = co_await send_lock.lock();
    co_return send_result_of(co_await _js(std::move(expression), kSendLimit));
}

asio::awaitable<SendResult> MuseClient::_send(std::string text, std::vector<Attachment> atts,
                                              std::optional<std::string> session_id) {
    std::string expression = send_expression(text, atts, session_id);
    atts.clear();  // the expression holds their data now
    // Passed as a copy, because the same expression is needed again if the connection broke.
    SendResult r = co_await send_once(expression);
    if (!_transport_failed(r)) co_return r;
    write(std::string("[Muse] Muse không nhận tin (send_failed") +
          (vpn_ ? ", đang bật Touch VPN" : "") + ") → làm mới phiên rồi gửi lại");
    co_await refresh_session();
    // The second result is returned as it is, even if it failed the same way, so a message is sent
    // at most twice.
    co_return co_await send_once(std::move(expression));
}

asio::awaitable<std::string> MuseClient::submit(std::string kind, std::string prompt,
                                                std::string ratio, std::vector<RefItem> refs,
                                                std::optional<std::string> session_id) {
    const std::string text = build_message(kind, prompt, ratio);
    auto packed = co_await pack_on(workers_, existing_refs(std::move(refs)));
    if (!packed.second.empty())
        write("[Muse] Tham chiếu quá nặng → đã tự thu nhỏ: " + util::join(packed.second, "; "));
    const SendResult r = co_await _send(text, std::move(packed.first), session_id);
    // The page's id wins over the one passed in. A new conversation has no id to fall back on, so
    // an accepted send without one is still refused below.
    const std::string id = !r.sessionId.empty() ? r.sessionId : session_id.value_or("");
    if (!r.ok || id.empty()) refuse(*this, r, "yêu cầu");
    co_return id;
}

// Unlike submit, this needs no id in the answer, since the conversation is already known.
asio::awaitable<void> MuseClient::say(std::string session_id, std::string text) {
    const SendResult r = co_await _send(std::move(text), {}, std::move(session_id));
    if (!r.ok) refuse(*this, r, "câu trả lời");
}

}  // namespace corvane::engine::muse
