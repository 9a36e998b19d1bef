#pragma once

// Records the Muse client hands to its callers.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::engine::muse {

// A result file of a Muse conversation. Muse rewrites files under the same name, so a file
// is known by its path and its size together (media_key).
struct MediaItem {
    std::string path;
    std::optional<std::int64_t> bytes;  // none when the page gave no size
    std::string kind;                   // "image" or "video"
    std::string mime;                   // "image/png", "video/mp4", ...

    bool operator==(const MediaItem&) const = default;
};

inline std::string media_key(const MediaItem& item) {
    return item.path + "|" + (item.bytes ? std::to_string(*item.bytes) : "None");
}

// An account's quota as the page shows it. Absent numbers are unknown.
struct QuotaInfo {
    std::optional<double> pct;       // percent of the weekly quota used
    std::optional<double> resetsAt;  // weekly reset, seconds since the epoch
    std::string status;
    std::string tier;
    std::string subtitle;
    std::string label;
    std::optional<double> topupTotal;  // top-up tokens in all; absent or 0: none
    std::optional<double> topupBalance;
    std::string topupLabel;
};

// What the page helper's `state` shows. When the page call failed with a DevTools error, the
// record holds only that error's text in `error`.
struct PageState {
    bool connected = false;  // the page is connected to Muse's machine
    bool hasChat = false;    // the message composer is there
    bool loginPage = false;  // the page shows the service's login page
    std::string error;

    bool ready() const { return error.empty() && connected && hasChat; }
};

// The page's own login probe: the HTTP status its request got (none when the page gave
// none) and the state of Muse's machine (none when the page gave none).
struct AuthProbe {
    std::optional<int> http;
    std::optional<std::string> vm;
};

// The page's answer to a send, kept whole for texts that quote it.
struct SendResult {
    boost::json::value record;  // as the page gave it; null when it gave nothing
    bool ok = false;
    std::string sessionId;
    std::string reason;
    std::optional<boost::json::object> error;
};

// One conversation of the page's list.
struct ChatEntry {
    std::string id;
    std::optional<std::string> status;  // "running" while Muse works on it
};

// A conversation's files and Muse's texts, in the conversation's order.
struct ChatResult {
    std::vector<MediaItem> media;
    std::vector<std::string> texts;
};

// A permission question Muse waits on. `id` and `rev` go back to the page as they came.
struct ApprovalRequest {
    boost::json::value id;
    std::int64_t at = 0;  // ms since the epoch; 0 when the page gave none
    std::vector<std::string> options;
    boost::json::value rev;
    std::string label;
};

// A file opened for reading piece by piece.
struct RawHandle {
    std::int64_t id = 0;
    std::int64_t size = 0;
};

struct HistoryEvent {
    std::string type;  // "text" for Muse's words
    std::string text;
};

// A conversation's history, kept whole for the page, with its events read out.
struct HistoryRecord {
    boost::json::object record;
    std::vector<HistoryEvent> events;
};

}  // namespace corvane::engine::muse
