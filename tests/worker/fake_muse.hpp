#pragma once

// An in-process stand-in for Muse and the accounts' browsers (one object is both the page and
// the browser of an account), scripted per account and per prompt. Its waits go through
// util::clock, so tests scale time down. It records what the runner asked for and how many
// generations ran at once. Safe to read from any thread.

#include "worker/account_client.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::test {

namespace asio = boost::asio;
using worker::MediaItem;
using worker::PageState;
using worker::ProxyRecord;
using worker::QuotaInfo;

struct FakeFile {
    std::string mime;
    std::string bytes;
};

// What one wait for a result ends with.
struct Outcome {
    enum class Kind {
        files,          // the files below
        text,           // a text answer without a file (NoMediaReply)
        hopeless,       // a text answer that going on would not help
        login_lost,     // the session ended (NotLoggedIn)
        error,          // a failed request (GenerationError with `text`)
        download_fails  // the files come, but their download breaks
    };
    Kind kind = Kind::files;
    std::vector<FakeFile> files;
    std::string text;
    // Seconds the generation takes; past the wait's limit it times out. Negative: never ends.
    double delay = 0;
};

Outcome files(std::vector<FakeFile> files, double delay = 0);
// An answer without files: text, hopeless, login_lost or error (with `text`).
Outcome answer(Outcome::Kind kind, std::string text = "");
// Files whose download breaks from the second on.
Outcome download_breaks(std::vector<FakeFile> files);
Outcome never_ends();
FakeFile png_file();
FakeFile video_file(std::string mime = "video/mp4");

// The VPN settings a client holds, and how often it was told to apply them again.
struct FakeVpn {
    bool on = false;
    std::string location;
    int forgotten = 0;
    bool operator==(const FakeVpn&) const = default;
};

// What the fake recorded of one account.
struct Sent {
    std::string account;
    std::string session;
    std::string kind;
    std::string prompt;
};

class FakeMuse {
public:
    worker::ClientFactory factory();

    // --- scripting ---
    // Outcomes for the waits of conversations started with `prompt`, in order; then those of
    // the account; then the default.
    void script_prompt(const std::string& prompt, std::vector<Outcome> outcomes);
    void script_account(const std::string& account, std::vector<Outcome> outcomes);
    void set_default(Outcome outcome);
    // ensure_ready raises NotLoggedIn (or, with `error`, a GenerationError with that text).
    void log_out(const std::string& account, bool logged_out = true);
    void fail_ready(const std::string& account, std::string error);
    void set_quota(const std::string& account, QuotaInfo info);
    void fail_quota(const std::string& account, std::string error);
    // A conversation that exists before the test, with its files.
    void add_conversation(const std::string& account, const std::string& session,
                          std::vector<FakeFile> files);
    void fail_sessions(const std::string& account, std::string error);
    // Sends are taken by Muse but their answers are lost (AnswerLost).
    void lose_answers(const std::string& account);
    // `state` answers ready from its n-th call on (0: never).
    void ready_after_polls(const std::string& account, int n);
    // The browser: its port, the saved port file and the ports that answer.
    void set_browser(const std::string& account, std::optional<int> port,
                     std::optional<int> saved_port, std::set<int> reachable);
    // Opening a page session, making `has_working_window` true.
    void give_page_session(const std::string& account);
    // Stopping the account's browser takes `seconds`, as a real one waits for its process.
    void slow_stop(const std::string& account, double seconds);

    // --- what happened ---
    std::vector<Sent> submits() const;
    std::vector<Sent> says() const;
    std::vector<std::pair<std::string, std::string>> cancels() const;  // account, session
    std::vector<std::string> calls(const std::string& account) const;  // operation names
    std::vector<std::string> opened_views(const std::string& account) const;
    std::vector<bool> visibility(const std::string& account) const;
    FakeVpn vpn(const std::string& account) const;
    int clients_made() const;
    // The most generations that ran at once: per account, per account and kind group
    // ("image" or "video"), and in all.
    int high_water(const std::string& account) const;
    int high_water(const std::string& account, const std::string& group) const;
    int high_water_total() const;
    int running_now() const;

private:
    class Client;
    struct Account {
        std::vector<Outcome> outcomes;
        bool logged_out = false;
        std::string ready_error;
        std::optional<QuotaInfo> quota;
        std::string quota_error;
        std::string sessions_error;
        bool answer_lost = false;
        int ready_after = 1;
        int state_calls = 0;
        std::optional<int> port;
        std::optional<int> saved_port;
        std::set<int> reachable;
        bool page_session = false;
        double stop_seconds = 0;
        std::vector<std::string> calls;
        std::vector<std::string> views;
        std::vector<bool> visible;
        FakeVpn vpn;
    };
    struct Conversation {
        std::string account;
        std::string prompt;
        std::vector<MediaItem> items;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::vector<Outcome>> by_prompt_;
    Outcome default_ = files({png_file()});
    std::map<std::string, Conversation> conversations_;
    std::map<std::string, std::string> file_bytes_;  // path -> bytes
    std::vector<Sent> submits_;
    std::vector<Sent> says_;
    std::vector<std::pair<std::string, std::string>> cancels_;
    std::map<std::string, int> running_, high_;
    int running_total_ = 0, high_total_ = 0;
    int next_id_ = 0;
    int clients_made_ = 0;

    Account& account(const std::string& id);
    Outcome next_outcome(const std::string& account, const std::string& session);
    std::string new_session_id();
    MediaItem add_file(Conversation& conversation, const FakeFile& file);
    void enter_generation(const std::string& account, const std::string& group);
    void leave_generation(const std::string& account, const std::string& group);
};

}  // namespace corvane::test
