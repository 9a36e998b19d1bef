// Reading an account's quota, with a visit of the settings page when the page has not built
// its quota query yet.
#include "engine/muse/client.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

namespace corvane::engine::muse {
namespace {

// quota() holds send_lock from the first query to the last step, because the visit moves the tab
// off the conversation, and send_once and refresh_session, which use the same tab, wait on the
// same lock.
constexpr double kQuotaLimit = 40;
constexpr int kTries = 25;
constexpr double kTryEvery = 1;
constexpr double kAfterWayBack = 1.5;
constexpr std::string_view kQuotaCall = "window.__cv.quota()";

// Null, a list or a text is refused through malformed, so the readers below can take a record for
// granted.
const json::object& quota_record(const json::value& answer) {
    if (!answer.is_object()) malformed("hạn mức");
    return answer.get_object();
}

// An absent `needNav` means the answer already holds the quota.
bool needs_visit(const json::value& answer) {
    const auto* flag = quota_record(answer).if_contains("needNav");
    return flag && truthy(*flag);
}

// A member that is not of the expected kind counts as absent.
std::optional<double> number_in(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    if (value && value->is_number()) return value->to_number<double>();
    return std::nullopt;
}

std::string text_in(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : "";
}

// The values follow the order of QuotaInfo's fields. Neighbours share a type, so swapping two of
// them would still compile and show the wrong figure.
QuotaInfo quota_of(const json::value& answer) {
    const auto& r = quota_record(answer);
    return {number_in(r, "pct"),        number_in(r, "resetsAt"),     text_in(r, "status"),
            text_in(r, "tier"),         text_in(r, "subtitle"),       text_in(r, "label"),
            number_in(r, "topupTotal"), number_in(r, "topupBalance"), text_in(r, "topupLabel")};
}

}  // namespace

asio::awaitable<QuotaInfo> MuseClient::quota() {
    const auto guard = co_await send_lock.lock();
    json::value answer = co_await _js(std::string(kQuotaCall), kQuotaLimit);
    if (!needs_visit(answer)) co_return quota_of(answer);

    // A tab on "/thread/abc" goes back there; one on any other path, or with no readable path,
    // ends on "/thread/new".
    const json::value here = co_await _js("window.__cv.path()");
    const std::string back = here.is_string() && here.get_string().starts_with("/thread")
                                 ? std::string(here.get_string())
                                 : "/thread/new";
    // Thrown before the part that takes the tab back, so this failure leaves the tab where it is.
    if (!truthy(co_await _js("window.__cv.goto('/subscriptions')")))
        throw GenerationError("Không chuyển được sang trang Cài đặt của Muse");

    std::optional<QuotaInfo> info;
    // A cancelled reading leaves at once; any other ending takes the tab back first.
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        for (int tried = 0; tried < kTries && !info; ++tried) {
            co_await util::clock::sleep(kTryEvery);
            answer = co_await _js(std::string(kQuotaCall), kQuotaLimit);
            if (!needs_visit(answer)) info = quota_of(answer);
        }
        // Thrown inside the guarded part, so running out of tries still leads through the way back
        // below.
        if (!info) throw GenerationError("Trang Cài đặt của Muse không trả về hạn mức");
    }());
    co_await _js("window.__cv.goto(" + js_arg(back) + ")");
    co_await util::clock::sleep(kAfterWayBack);
    co_await _js("window.__cv.resetChat()");
    // Held until the tab is back. Past this line `info` is set, since the guarded part ends
    // without failure only then.
    if (failure) std::rethrow_exception(failure);
    co_return *info;
}

}  // namespace corvane::engine::muse
