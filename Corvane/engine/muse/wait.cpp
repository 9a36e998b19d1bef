// Waiting for a conversation's result: polls the page until new files of the kind arrive,
// refusing approval requests on the way, riding out page refreshes, and giving up at the
// time limit after asking Muse to stop.
#include "engine/muse/client.hpp"
#include "engine/muse/error_text.hpp"
#include "engine/muse/page_records.hpp"
#include "engine/muse/page_values.hpp"
#include "engine/muse/text_tail.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace corvane::engine::muse {
namespace {

constexpr double kPollLimit = 30;
constexpr double kCancelLimit = 20;
// The pause after a poll, not a fixed period: the time the page takes to answer comes on top.
constexpr double kCycle = 4;
constexpr double kAfterBrokenPoll = 2;
constexpr double kApprovalsEvery = 10;
// A continued conversation counts as finished without being seen running after this long.
constexpr double kStaleStatusFor = 90;
// How long a finished turn without files stands before it counts as an answer in words.
constexpr double IDLE_OK = 15;
constexpr std::size_t kReplyShown = 300;
constexpr std::string_view kSessionsCall = "window.__cv.sessions()";

std::string result_call(const std::string& session_id) {
    return "window.__cv.result(" + js_arg(session_id) + ")";
}

// One record per path, the latest, where the path first stood; then those not skipped.
std::vector<MediaItem> fresh_files(std::vector<MediaItem> media,
                                   const std::set<std::string>& skip) {
    std::vector<MediaItem> unique;
    std::map<std::string, std::size_t> position;
    for (auto& item : media) {
        // The index is that of the slot about to be pushed, so a repeated path finds its first
        // slot. Paths a, b, a give two records: the second a at index 0, then b.
        const auto [at, added] = position.emplace(item.path, unique.size());
        if (added) {
            unique.push_back(std::move(item));
        } else {
            unique[at->second] = std::move(item);
        }
    }
    // Filtering after the merge tests only the latest record of a path. An entry of skip may be a
    // media key, as media_paths returns, or a plain path.
    std::erase_if(unique, [&skip](const MediaItem& item) {
        return skip.contains(media_key(item)) || skip.contains(item.path);
    });
    return unique;
}

// Videos must be videos; for an image, any new file will do when none is an image.
std::vector<MediaItem> of_kind(const std::vector<MediaItem>& fresh, const std::string& kind) {
    std::vector<MediaItem> wanted;
    std::copy_if(fresh.begin(), fresh.end(), std::back_inserter(wanted),
                 [&kind](const MediaItem& item) { return item.kind == kind; });
    return wanted.empty() && kind != "video" ? fresh : wanted;
}

// The status of the awaited conversation, which must have one; none when it is not listed.
std::optional<std::string> status_of(const std::vector<ChatEntry>& entries,
                                     const std::string& session_id) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const ChatEntry& e) { return e.id == session_id; });
    if (entry == entries.end()) return std::nullopt;
    // A listed conversation without a status is a malformed answer, unlike one that is not listed,
    // which wait_result takes as not finished and polls again.
    if (!entry->status) malformed("mục hội thoại thiếu \"status\"");
    return entry->status;
}

NoMediaReply words_only(const std::vector<std::string>& texts) {
    // The message shows only the end of the joined texts, while the last text is also passed on
    // uncut as the second argument.
    std::string reply = last_chars(util::join(texts, " | "), kReplyShown);
    if (reply.empty()) reply = "không có nội dung";
    return NoMediaReply("Muse trả lời nhưng không có file: " + reply,
                        texts.empty() ? std::string_view() : std::string_view(texts.back()));
}

}  // namespace

bool NoMediaReply::is_hopeless(std::string_view last_reply) {
    // Only the reply is folded here, so the words in HOPELESS must already be in folded form to
    // match. A match anywhere in the reply counts, even inside a longer word.
    const std::string reply =
        util::utf8::from_u32(util::utf8::fold(util::utf8::to_u32(last_reply)));
    return std::any_of(HOPELESS.begin(), HOPELESS.end(), [&reply](std::string_view word) {
        return reply.find(word) != std::string::npos;
    });
}

asio::awaitable<std::vector<std::string>> MuseClient::conversation_ids() {
    const json::value listed = co_await _js(std::string(kSessionsCall), kPollLimit);
    std::vector<std::string> ids;
    for (auto& entry : chat_entries_of(listed))
        ids.push_back(std::move(entry.id));
    co_return ids;
}

// Gives one key per record, repeats included. The keys can serve as skip_paths of a later
// wait_result, which then ignores the files already present.
asio::awaitable<std::vector<std::string>> MuseClient::media_paths(std::string session_id) {
    const ChatResult result = chat_result_of(co_await _js(result_call(session_id), kPollLimit));
    std::vector<std::string> keys;
    for (const auto& item : result.media)
        keys.push_back(media_key(item));
    co_return keys;
}

asio::awaitable<json::value> MuseClient::cancel(std::string session_id) {
    json::value answer;
    const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
        answer = co_await _js("window.__cv.cancel(" + js_arg(session_id) + ")", kCancelLimit);
    }());
    // The failure becomes a text value instead of being thrown, so wait_result can still raise its
    // own time limit error when the stop request fails.
    if (failure) co_return json::value(json::string(error_text(failure)));
    co_return answer;
}

asio::awaitable<std::vector<MediaItem>> MuseClient::wait_result(WaitRequest request) {
    const std::string& session_id = request.session_id;
    const std::string& kind = request.kind;
    const double timeout = request.timeout;
    const std::optional<std::int64_t>& since_ms = request.since_ms;
    const std::set<std::string> skip(request.skip_paths.begin(), request.skip_paths.end());
    // A new conversation can be believed at once. In a continued one, a finished status may still
    // belong to the previous turn, so it needs a running status, a new file or kStaleStatusFor
    // first.
    bool seen_running = !request.continuing;
    const util::clock::Stopwatch clock;
    std::optional<double> last_approvals;
    std::optional<double> idle_since;
    for (;;) {
        const double elapsed = clock.seconds();
        // Checked once per round, so a poll already under way is finished first, and time spent
        // waiting for a refresh counts too.
        if (elapsed > timeout) {
            co_await cancel(session_id);
            throw GenerationError("Quá " + std::to_string(static_cast<long long>(timeout)) +
                                  " giây chưa có kết quả");
        }
        co_await not_refreshing.wait();
        // Taken after the wait and before the poll: a changed value afterwards reveals a refresh
        // that began and ended during the poll, while not_refreshing reveals one still going on.
        const int generation = refresh_gen_;
        json::value listed;
        json::value result;
        const auto failure = co_await util::failure_of([&]() -> asio::awaitable<void> {
            // The status is read before the files. If the turn ends between the two calls, this
            // round still sees it running and the next one reads both again; the other order could
            // pair a finished status with a file list from before the end.
            listed = co_await _js(std::string(kSessionsCall), kPollLimit);
            result = co_await _js(result_call(session_id), kPollLimit);
        }());
        if (failure) {
            // Only a poll that a page refresh may have broken is forgiven.
            if (refresh_gen_ == generation && not_refreshing.is_set())
                std::rethrow_exception(failure);
            co_await util::clock::sleep(kAfterBrokenPoll);
            continue;
        }

        const auto status = status_of(chat_entries_of(listed), session_id);
        const ChatResult chat = chat_result_of(result);
        const auto media = of_kind(fresh_files(chat.media, skip), kind);
        if (status == "running") seen_running = true;
        // A missing or zero since_ms turns the refusal of approvals off.
        if (since_ms && *since_ms != 0 &&
            (!last_approvals || clock.seconds() - *last_approvals >= kApprovalsEvery)) {
            last_approvals = clock.seconds();
            co_await deny_approvals(*since_ms);
        }
        const bool done = status && *status != "running" &&
                          (seen_running || !media.empty() || elapsed > kStaleStatusFor);
        if (done && !media.empty()) co_return media;
        if (done) {
            // Keeps the moment the turn was first seen finished without files. With rounds at
            // least 4 seconds apart, the fifth such round in a row is the earliest that can reach
            // 15 seconds; files that appear before then are returned above.
            idle_since = idle_since.value_or(clock.seconds());
            if (clock.seconds() - *idle_since >= IDLE_OK) throw words_only(chat.texts);
        } else {
            // A turn that runs again, or a conversation missing from the list, starts the grace
            // period anew.
            idle_since.reset();
        }
        if (request.on_progress) {
            const double expect = kind == "image" ? 25 : 70;
            // An estimate from time alone, starting at 20 and held at 90. For an image, 10 seconds
            // give 20 + 28 = 48 and 25 seconds reach 90; for a video, 35 seconds give 55.
            request.on_progress(std::min(90, 20 + static_cast<int>(70 * elapsed / expect)));
        }
        co_await util::clock::sleep(kCycle);
    }
}

}  // namespace corvane::engine::muse
