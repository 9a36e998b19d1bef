#pragma once

// The simulated service's state: accounts with their login and machine, conversations with
// their turns and runs, files, approval requests and quota, plus the outcomes and faults that
// tests script. Every record converts to JSON with boost::json::value_from and back with
// read_record, which is how the state is kept in a file and how the control API takes input.

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane::musesim {

namespace json = boost::json;

// A file Muse made: where it lives in the account's workspace and which stored blob holds it.
struct FileRef {
    std::string path;
    std::string blob;  // name of the stored bytes
    std::int64_t size = 0;
    // Added to the size the service reports (a file whose size lies).
    std::int64_t size_lie = 0;
    std::string mime;
    std::string kind;  // "image" or "video"
};
BOOST_DESCRIBE_STRUCT(FileRef, (), (path, blob, size, size_lie, mime, kind))

// A file sent with a message; only what it was is kept, not its bytes.
struct Upload {
    std::string kind;
    std::string filename;
    std::string mimeType;
    std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(Upload, (), (kind, filename, mimeType, bytes))

struct Turn {
    std::string id;
    std::string role;  // "user" or "assistant"
    double at = 0;
    std::string text;                  // the user's message
    std::vector<Upload> uploads;       // the user's attachments
    std::vector<std::string> replies;  // Muse's texts
    std::vector<FileRef> files;        // Muse's files
};
BOOST_DESCRIBE_STRUCT(Turn, (), (id, role, at, text, uploads, replies, files))

// A file an outcome makes. Without a name the file is numbered in its conversation; with
// `bytes`, the file is padded to at least that size.
struct PlannedFile {
    std::string kind = "image";
    std::optional<std::string> name;
    std::optional<std::int64_t> bytes;
    std::int64_t size_lie = 0;
};
BOOST_DESCRIBE_STRUCT(PlannedFile, (), (kind, name, bytes, size_lie))

// A permission question Muse raises during a run. Keys left null are absent on the page.
struct PlannedApproval {
    json::value at = "now";  // ms since the epoch; "now": when it is raised; null: not given
    json::value options = json::array{"approve", "deny"};
    json::value rev = 1;
    json::value label = "Cho phép tải tệp lên và tạo liên kết công khai?";
};
BOOST_DESCRIBE_STRUCT(PlannedApproval, (), (at, options, rev, label))

// How Muse answers one message. Left unset, files and texts follow the message's first line.
struct Outcome {
    double delay = 0;           // seconds before the run shows as running
    std::optional<double> run;  // seconds of running; unset: the account's run_seconds
    bool never_finish = false;
    std::optional<std::vector<PlannedFile>> files;
    std::optional<std::vector<std::string>> texts;
    std::vector<PlannedApproval> approvals;
};
BOOST_DESCRIBE_STRUCT(Outcome, (), (delay, run, never_finish, files, texts, approvals))

// Muse working on a conversation's last message.
struct Run {
    double start_at = 0;
    std::optional<double> finish_at;  // none: never finishes
    double length = 0;                // its running time, counted again after approvals
    std::string status_before;        // what the list shows until it starts
    std::string request;              // the message's first line
    bool has_video = false;
    Outcome outcome;
};
BOOST_DESCRIBE_STRUCT(Run, (),
                      (start_at, finish_at, length, status_before, request, has_video, outcome))

struct Conversation {
    std::string id;
    std::string title;
    bool pinned = false;
    bool seen = true;
    double created = 0;
    double updated = 0;
    std::vector<Turn> turns;
    std::optional<Run> run;
    bool hidden = false;  // left out of the conversation list
    int failures = 0;     // reads of its result or history refused (503) before they work
};
BOOST_DESCRIBE_STRUCT(Conversation, (),
                      (id, title, pinned, seen, created, updated, turns, run, hidden, failures))

// A standing answer: a message whose text `pattern` (Boost.Regex, searched in the text's
// UTF-8 bytes) finds is answered by `outcome`.
struct Rule {
    std::string pattern;
    Outcome outcome;
};
BOOST_DESCRIBE_STRUCT(Rule, (), (pattern, outcome))

struct Approval {
    std::string id;
    std::string thread;
    std::string state = "pending";  // "pending", "denied", "approved", "withdrawn"
    PlannedApproval details;
};
BOOST_DESCRIBE_STRUCT(Approval, (), (id, thread, state, details))

struct Quota {
    json::value pct = 35;
    json::value resetsAt = nullptr;  // seconds since the epoch; null: a week from now
    json::value status = "ACTIVE";
    json::value tier = "Miễn phí";
    json::value subtitle = "Hạn mức tuần";
    json::value label = "Đã dùng 35%";
    json::value topupTotal = 1000;
    json::value topupBalance = 400;
    json::value topupLabel = "400 token";
};
BOOST_DESCRIBE_STRUCT(Quota, (),
                      (pct, resetsAt, status, tier, subtitle, label, topupTotal, topupBalance,
                       topupLabel))

struct Account {
    std::string name;
    std::string login = "ok";  // "ok", "expired" (the session is over), "logged_out"
    std::string vm = "ready";  // "asleep", "starting", "ready"
    // Seconds from the first connection of a sleeping machine until it is ready; none: never.
    std::optional<double> wake_after = 5;
    std::optional<double> ready_at;
    int auth_http = 0;  // a status the login probe answers instead of the real one
    Quota quota;
    bool subscriptions_blocked = false;
    bool quota_withheld = false;  // the settings page opens, but its quota query never answers
    int quota_after = 0;          // requests of each quota query answered "not yet" (409) first
    int quota_step = 0;           // percentage points each accepted message adds to the quota used
    double slice_delay = 0;       // seconds before each file slice is answered
    double run_seconds = 3;
    // Faults of the next sends, one each: "transport", "send_failed", "rejected", "no_id",
    // "accepted_drop", "accepted_cut", "accepted_empty", "expired".
    std::deque<std::string> send_faults;
    // A fault ("transport" or "send_failed") of every send made from a page loaded no later
    // than `page_fault_load`: the page's connection stays broken until it is loaded again.
    std::optional<std::string> page_send_fault;
    std::int64_t page_fault_load = 0;
    // Faults of the next file reads, taken in order by the operation each names: a slice takes
    // "piece" (served as asked), "long_piece", "short_piece" or "slice_error"; a close takes
    // "close_error".
    std::deque<std::string> file_faults;
    int list_failures = 0;          // conversation lists refused (503) before they work
    std::optional<int> list_limit;  // the list shows only this many conversations
    double list_lag = 0;            // seconds before a new conversation shows in the list
    int decide_failures = 0;        // decisions refused before they work again
    std::deque<Outcome> outcomes;
    std::vector<Rule> rules;
    std::vector<Conversation> conversations;
    std::vector<Approval> approvals;
    std::map<std::string, FileRef> workspace;  // by path: the latest file of each path
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (name, login, vm, wake_after, ready_at, auth_http, quota,
                       subscriptions_blocked, quota_withheld, quota_after, quota_step, slice_delay,
                       run_seconds, send_faults, page_send_fault, page_fault_load, file_faults,
                       list_failures, list_limit, list_lag, decide_failures, outcomes, rules,
                       conversations, approvals, workspace))

struct State {
    std::map<std::string, Account> accounts;
    std::map<std::string, std::string> sessions;  // cookie value -> account name
    std::int64_t counter = 0;                     // numbers ids, blobs and handles
    std::int64_t page_loads = 0;                  // numbers the loads of the page
};
BOOST_DESCRIBE_STRUCT(State, (), (accounts, sessions, counter, page_loads))

namespace detail {

template <class T>
struct sequence_of : std::false_type {};
template <class T>
struct sequence_of<std::vector<T>> : std::true_type {};
template <class T>
struct sequence_of<std::deque<T>> : std::true_type {};
template <class T>
struct optional_of : std::false_type {};
template <class T>
struct optional_of<std::optional<T>> : std::true_type {};
template <class T>
struct text_map_of : std::false_type {};
template <class T>
struct text_map_of<std::map<std::string, T>> : std::true_type {};

[[noreturn]] void refuse(const std::string& where, const std::string& why);

template <class T>
T read_value(const json::value& value, const std::string& where);

template <class T>
T read_described(const json::value& value, const std::string& where) {
    if (!value.is_object()) refuse(where, "cần một đối tượng JSON");
    T record{};
    for (const auto& [key, item] : value.get_object()) {
        bool known = false;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
            [&](auto member) {
                if (key != member.name) return;
                known = true;
                using Field = std::remove_cvref_t<decltype(record.*member.pointer)>;
                record.*member.pointer = read_value<Field>(item, where + "." + std::string(key));
            });
        if (!known) refuse(where, "khoá lạ \"" + std::string(key) + "\"");
    }
    return record;
}

template <class T>
T read_value(const json::value& value, const std::string& where) {
    if constexpr (boost::describe::has_describe_members<T>::value) {
        return read_described<T>(value, where);
    } else if constexpr (optional_of<T>::value) {
        if (value.is_null()) return std::nullopt;
        return read_value<typename T::value_type>(value, where);
    } else if constexpr (sequence_of<T>::value) {
        if (!value.is_array()) refuse(where, "cần một danh sách");
        T items;
        for (std::size_t i = 0; i < value.get_array().size(); ++i) {
            items.push_back(read_value<typename T::value_type>(
                value.get_array()[i], where + "[" + std::to_string(i) + "]"));
        }
        return items;
    } else if constexpr (text_map_of<T>::value) {
        if (!value.is_object()) refuse(where, "cần một đối tượng JSON");
        T items;
        for (const auto& [key, item] : value.get_object()) {
            items.emplace(std::string(key), read_value<typename T::mapped_type>(
                                                item, where + "." + std::string(key)));
        }
        return items;
    } else if constexpr (std::is_same_v<T, json::value>) {
        return value;
    } else {
        auto converted = json::try_value_to<T>(value);
        if (!converted) refuse(where, "sai kiểu giá trị");
        return *converted;
    }
}

}  // namespace detail

// Reads a record from JSON: absent keys keep their defaults; unknown keys and values of the
// wrong type are refused with a ValidationError that names the key.
template <class T>
T read_record(const json::value& value, const std::string& what) {
    return detail::read_value<T>(value, what);
}

}  // namespace corvane::musesim
