/*
 * Turns the page's JSON answers into typed records, using the small readers at the top. Page
 * state, login probe and send answers are read leniently: a wrong shape leaves the fields at their
 * defaults. Chat, approval, opened file and history answers are read strictly: a wrong shape or a
 * missing required field goes to malformed, which throws GenerationError. Even there, optional
 * text of the wrong type counts as absent.
 */
#include "engine/muse/page_records.hpp"

#include "engine/muse/errors.hpp"
#include "util/json_text.hpp"

#include <cmath>

namespace corvane::engine::muse {
namespace {

namespace json = boost::json;

// Gives a reference into `answer`, valid only as long as that lives. malformed throws, so the last
// line is reached only for an object.
const json::object& record_of(const json::value& answer, const std::string& what) {
    if (!answer.is_object()) malformed(what + " không phải một bản ghi");
    return answer.get_object();
}

const json::array& list_of(const json::value& answer, const std::string& what) {
    if (!answer.is_array()) malformed(what + " không phải một danh sách");
    return answer.get_array();
}

// The value under `key`, or null.
const json::value& member(const json::object& record, std::string_view key) {
    // Static, so that the reference given for a missing key stays valid after the call.
    static const json::value none;
    const auto* value = record.if_contains(key);
    return value ? *value : none;
}

// A missing key and a null value both give nullptr, so callers need not tell them apart.
const json::value* find(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

std::string required_text(const json::object& record, std::string_view key,
                          const std::string& what) {
    const auto* value = find(record, key);
    // An empty string passes; a missing key, null or another type does not.
    if (!value || !value->is_string()) malformed(what + " thiếu \"" + std::string(key) + "\"");
    return std::string(value->get_string());
}

std::optional<std::string> optional_text(const json::object& record, std::string_view key) {
    const auto* value = find(record, key);
    if (value && value->is_string()) return std::string(value->get_string());
    return std::nullopt;
}

// A JSON number that is a whole number, as an integer.
std::optional<std::int64_t> whole(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    // An unsigned value above INT64_MAX does not fit and ends as no number.
    if (value->is_uint64() && value->get_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value->get_uint64());
    }
    // A whole number may also arrive as a double: 5.0 gives 5, 5.5 gives nothing. The bound lies
    // below 2^63, so the cast cannot overflow; NaN fails the first comparison and infinity the
    // second.
    if (value->is_double() && std::trunc(value->get_double()) == value->get_double() &&
        std::abs(value->get_double()) < 9e18) {
        return static_cast<std::int64_t>(value->get_double());
    }
    return std::nullopt;
}

// True only for a JSON true: a 1 or the text "true" counts as false.
bool flag(const json::object& record, std::string_view key) {
    const auto* value = find(record, key);
    return value && value->is_bool() && value->get_bool();
}

}  // namespace

void malformed(const std::string& what) {
    throw GenerationError("Trang Muse trả về dữ liệu không đúng dạng: " + what);
}

PageState page_state_of(const json::value& answer) {
    PageState state;
    if (!answer.is_object()) return state;
    const auto& record = answer.get_object();
    state.connected = flag(record, "connected");
    state.hasChat = flag(record, "hasChat");
    state.loginPage = flag(record, "loginPage");
    return state;
}

AuthProbe auth_probe_of(const json::value& answer) {
    AuthProbe probe;
    if (!answer.is_object()) return probe;
    const auto& record = answer.get_object();
    if (const auto status = whole(find(record, "http"))) probe.http = static_cast<int>(*status);
    // Text is taken as it is and any other value is written out as JSON text, so an unexpected
    // shape can still be read.
    if (const auto* vm = find(record, "vm")) {
        probe.vm = vm->is_string() ? std::string(vm->get_string())
                                   : util::json_text(*vm, util::kJsonUnicode);
    }
    return probe;
}

SendResult send_result_of(const json::value& answer) {
    SendResult result;
    // Kept before the shape is checked, so the whole answer remains available even when it is no
    // object or its error is not one.
    result.record = answer;
    if (!answer.is_object()) return result;
    const auto& record = answer.get_object();
    result.ok = flag(record, "ok");
    result.sessionId = optional_text(record, "sessionId").value_or("");
    result.reason = optional_text(record, "reason").value_or("");
    if (const auto* error = find(record, "error"); error && error->is_object()) {
        result.error = error->get_object();
    }
    return result;
}

std::vector<ChatEntry> chat_entries_of(const json::value& answer) {
    std::vector<ChatEntry> entries;
    for (const auto& item : list_of(answer, "danh sách hội thoại")) {
        const auto& record = record_of(item, "mục hội thoại");
        // One entry without a text id refuses the whole list, while a missing status is simply
        // left empty.
        entries.push_back(
            {required_text(record, "id", "mục hội thoại"), optional_text(record, "status")});
    }
    return entries;
}

ChatResult chat_result_of(const json::value& answer) {
    const auto& record = record_of(answer, "kết quả hội thoại");
    ChatResult result;
    // A missing "media" reaches list_of as null and is refused; an empty list is valid and gives
    // no files.
    for (const auto& item : list_of(member(record, "media"), "media")) {
        const auto& file = record_of(item, "tệp");
        MediaItem media;
        media.path = required_text(file, "path", "tệp");
        media.kind = required_text(file, "kind", "tệp");
        media.mime = optional_text(file, "mime").value_or("");
        // Stays empty when the size is missing or no whole number; the file is still taken.
        media.bytes = whole(find(file, "bytes"));
        result.media.push_back(std::move(media));
    }
    for (const auto& text : list_of(member(record, "texts"), "texts")) {
        if (!text.is_string()) malformed("texts có phần tử không phải chữ");
        result.texts.emplace_back(text.get_string());
    }
    return result;
}

std::vector<ApprovalRequest> approvals_of(const json::value& answer) {
    std::vector<ApprovalRequest> requests;
    // Null means no requests; any other answer that is not a list is refused.
    if (answer.is_null()) return requests;
    for (const auto& item : list_of(answer, "danh sách yêu cầu phê duyệt")) {
        const auto& record = record_of(item, "yêu cầu phê duyệt");
        ApprovalRequest request;
        const auto* at = find(record, "at");
        if (at && !at->is_number()) malformed("yêu cầu phê duyệt có \"at\" không phải số");
        // A missing or null time becomes 0. Any kind of JSON number is accepted and its fraction
        // cut off, so 1500.7 gives 1500.
        request.at = at ? static_cast<std::int64_t>(at->to_number<double>()) : 0;
        // The id and the revision stay JSON values of whatever type the page used, null when
        // missing.
        request.id = member(record, "id");
        request.rev = member(record, "rev");
        request.label = optional_text(record, "label").value_or("");
        if (const auto* options = find(record, "options"); options && options->is_array()) {
            for (const auto& option : options->get_array()) {
                // Options that are not text are skipped, so the list may be shorter than the
                // page's, or empty.
                if (option.is_string()) request.options.emplace_back(option.get_string());
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

RawHandle raw_handle_of(const json::value& answer) {
    const auto& record = record_of(answer, "tệp đã mở");
    const auto id = whole(find(record, "id"));
    const auto size = whole(find(record, "size"));
    // A size of 0 is accepted, as an empty file has it; a negative or fractional one is refused.
    if (!id || !size || *size < 0) malformed("tệp đã mở thiếu \"id\" hoặc \"size\"");
    return {*id, *size};
}

HistoryRecord history_of(const json::value& answer) {
    HistoryRecord history;
    // The record is copied first and the events are read from that copy, so the references in the
    // loop point into history itself.
    history.record = record_of(answer, "lịch sử hội thoại");
    for (const auto& item : list_of(member(history.record, "events"), "events")) {
        const auto& event = record_of(item, "sự kiện");
        // An event without text is kept with an empty one; an event without a type refuses the
        // whole history.
        history.events.push_back(
            {required_text(event, "type", "sự kiện"), optional_text(event, "text").value_or("")});
    }
    return history;
}

}  // namespace corvane::engine::muse
