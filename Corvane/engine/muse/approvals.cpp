// Refusing Muse's approval requests: generating images and videos needs no permission, and
// nothing is ever approved (Muse asks for payments this way too).
#include "engine/muse/client.hpp"
#include "engine/muse/error_text.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "util/async.hpp"
#include "util/utf8.hpp"

#include <algorithm>

namespace corvane::engine::muse {
namespace {

constexpr double kApprovalLimit = 20;
// When this many texts are remembered the set is emptied, so a malformed entry already reported
// can be reported once more.
constexpr std::size_t kWarnedLimit = 256;
constexpr std::size_t kEntryShown = 200;

// A request that lists no options counts as offering "deny"; one that lists options without it is
// left unanswered.
bool offers_deny(const ApprovalRequest& request) {
    return request.options.empty() || std::find(request.options.begin(), request.options.end(),
                                                "deny") != request.options.end();
}

// How the log names a request: its label, else its id.
std::string name_of(const ApprovalRequest& request) {
    if (!request.label.empty()) return request.label;
    if (request.id.is_null()) return "";
    if (request.id.is_string()) return std::string(request.id.get_string());
    return util::json_text(request.id, util::kJsonUnicode);
}

}  // namespace

// The entry is parsed as a list of its own, so a malformed one throws alone and the other requests
// are still handled.
std::optional<ApprovalRequest> MuseClient::approval_of(const json::value& entry) {
    try {
        return approvals_of(json::array{entry}).front();
    } catch (const GenerationError&) {
    }
    std::string shown = util::utf8::cut(util::json_text(entry, util::kJsonUnicode), kEntryShown);
    if (malformed_approvals_.size() >= kWarnedLimit) malformed_approvals_.clear();
    // The shortened text is the key, so entries that differ only after the cut share one warning.
    if (malformed_approvals_.insert(shown).second)
        write("[Muse] ⚠ Bỏ qua yêu cầu phê duyệt không đúng dạng: " + shown);
    return std::nullopt;
}

asio::awaitable<int> MuseClient::deny_approvals(std::int64_t since_ms) {
    json::value listed;
    const auto unreadable = co_await util::failure_of([&]() -> asio::awaitable<void> {
        listed = co_await _js("window.__cv.approvals()", kApprovalLimit);
    }());
    // A failed call and an answer that is no array both give 0, the same as nothing pending.
    if (unreadable || !listed.is_array()) co_return 0;

    int count = 0;
    for (const auto& entry : listed.get_array()) {
        const auto request = approval_of(entry);
        // The bound is inclusive: with since_ms 1000, a request at 1000 is answered and one at 999
        // is skipped.
        if (!request || request->at < since_ms || !offers_deny(*request)) continue;
        const std::string name = name_of(*request);
        const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
            // Thrown inside the guarded step, so a missing id is logged and passed over just like
            // a failed page call.
            if (request->id.is_null()) throw GenerationError("yêu cầu không có id");
            co_await _js("window.__cv.decide(" + js_arg(request->id) + ", 'deny', " +
                             js_arg(request->rev) + ")",
                         kApprovalLimit);
        }());
        if (failure) {
            write("[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"" + name +
                  "\": " + error_text(failure));
            // One refusal that fails is not counted and does not keep the later requests from
            // being answered.
            continue;
        }
        ++count;
        write("[Muse] Tự từ chối yêu cầu \"" + name + "\" (không cần cho việc tạo ảnh/video)");
    }
    co_return count;
}

}  // namespace corvane::engine::muse
