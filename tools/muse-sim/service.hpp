#pragma once

// The simulated Muse service behind its HTTP routes: sign-in, the Muse machine, quota,
// conversations and their runs, approval requests and file reads, plus the control
// operations tests use and a log of the requests that matter. Everything here belongs to the
// service's event loop; times are seconds since the epoch.

#include "media.hpp"
#include "model.hpp"
#include "storage.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::musesim {

// A refusal of the service: the HTTP status and a body for the page.
struct Refusal {
    int status;
    json::object body;

    // A refusal whose body carries a text for the page.
    static Refusal with_detail(int status, std::string text) {
        return {status, json::object{{"detail", std::move(text)}}};
    }
};

// How the answer of a send reaches the page.
enum class Delivery {
    whole,
    dropped,  // the connection closes without an answer
    cut,      // the answer's body breaks off halfway
    empty,    // the answer has no body
};

// What a send ends in: an accepted message or a refusal, and how its answer goes out. A
// connection dropped before Muse took the message has neither.
struct SendOutcome {
    std::optional<json::object> accepted;
    std::optional<Refusal> refused;
    Delivery delivery = Delivery::whole;
};

// An open file read: which blob, and the size the service said it has.
struct OpenFile {
    std::string account;
    Storage::Blob bytes;
    std::int64_t reported_size = 0;
    std::string path;
};

// A message as the page sends it.
struct Message {
    std::string text;
    std::vector<Upload> uploads;
    std::int64_t body_bytes = 0;
    std::string nonce;
    std::int64_t page_load = 0;  // the load of the page that sent it; 0: unknown
};

class Service {
public:
    Service(Storage& storage, const Clips& clips);

    // --- sign-in ---
    // A new session of the account (made when missing), logged in; gives the cookie value.
    std::string sign_in(const std::string& account);
    void sign_out(const std::string& cookie);
    // Notes a load of the page (with the session's cookie, possibly none); gives its number.
    std::int64_t page_loaded(const std::string& cookie, const std::string& path);
    // A one-time ticket that the login host hands to the service's host for the session.
    std::string login_ticket(const std::string& cookie);
    // The session of a ticket, which is used up; none for an unknown ticket.
    std::optional<std::string> redeem_ticket(const std::string& ticket);
    // Where the account's pages are to go at their next look at the machine ("/login" or
    // "/thread/new"), once; none when nothing is pending.
    std::optional<std::string> take_navigation(const Account& account);
    // The account of a session that is not logged out, or null.
    Account* session_account(std::string_view cookie);

    // --- the machine and the login probe ---
    // The machine's state; a sleeping machine starts waking at its first connection.
    std::string machine(Account& account, double now);
    // The status and body of the login probe.
    Refusal auth_probe(Account& account, double now);

    // --- quota ---
    // A query for the quota numbers, as the subscriptions page makes it; none when refused.
    std::optional<std::string> quota_query(Account& account);
    // The numbers, or none when the query is not one of this page load's.
    std::optional<json::object> quota(Account& account, const std::string& query);

    // --- conversations ---
    // A refusal of the conversation list, or of one conversation's reads, that a test
    // scripted; none when the read goes through.
    std::optional<Refusal> list_fault(Account& account);
    std::optional<Refusal> conversation_fault(Account& account, const std::string& id);
    json::array threads(Account& account, double now);
    std::optional<json::object> thread_result(Account& account, const std::string& id, double now);
    std::optional<json::object> events(Account& account, const std::string& id, std::size_t limit,
                                       double now);
    // A new conversation when `thread` is none.
    SendOutcome send(Account& account, const std::optional<std::string>& thread, Message message,
                     double now);
    bool patch(Account& account, const std::string& id, const json::object& changes);
    bool remove(Account& account, const std::string& id);
    bool cancel(Account& account, const std::string& id, double now);
    // The ids of the deleted turns, or none when there is no such turn.
    std::optional<json::array> delete_turn(Account& account, const std::string& turn_id);

    // --- approval requests ---
    json::array approvals(Account& account, double now);
    std::optional<Refusal> decide(Account& account, const std::string& id,
                                  const std::string& decision, const json::value& rev, double now);

    // --- files ---
    std::optional<std::pair<std::int64_t, std::int64_t>> open_file(Account& account,
                                                                   const std::string& path);
    const OpenFile* open_handle(const Account& account, std::int64_t handle) const;
    // Logs one slice read of an open file: what was asked and how many bytes went out.
    void note_slice(const Account& account, std::int64_t handle, std::int64_t offset,
                    std::int64_t length, std::size_t sent);
    // Takes the next file fault when it is one of a slice (`slice` true) or of a close; "" when
    // the next fault is not, or there is none.
    std::string take_file_fault(Account& account, bool slice);
    void note_close_failure(const Account& account, std::int64_t handle);
    bool close_file(Account& account, std::int64_t handle);
    // The bytes of a workspace file, for the page's own pictures.
    std::optional<std::pair<Storage::Blob, std::string>> file_content(Account& account,
                                                                      const std::string& path);

    // --- control ---
    Account& account(const std::string& name);
    // Applies the settings given in `changes` (keys of Account that tests may set).
    json::object configure(const json::object& changes);
    std::size_t queue_outcomes(const std::string& account, std::vector<Outcome> outcomes);
    json::array add_approvals(const std::string& account, const std::string& thread,
                              std::vector<PlannedApproval> approvals, double now);
    // Replaces the account's rules; gives how many it has.
    std::size_t set_rules(const std::string& account, std::vector<Rule> rules);
    // Sets a conversation's switches given in `changes` ("hidden", "failures"); gives them.
    json::object switch_conversation(const std::string& account, const std::string& thread,
                                     const json::object& changes);
    // Sends the account's open pages to "login" (the login host) or "start" (a new
    // conversation, loaded anew).
    void navigate(const std::string& account, const std::string& to);
    json::array log_since(std::int64_t seq) const;

private:
    Storage& storage_;
    const Clips& clips_;
    State state_;
    // By account: the queries made, with how many requests each has had.
    std::map<std::string, std::map<std::string, int>> quota_queries_;
    std::map<std::int64_t, OpenFile> open_files_;
    std::map<std::string, std::set<std::string>> dropped_nonces_;  // by account
    std::map<std::string, std::string> navigations_;               // by account
    std::map<std::string, std::string> tickets_;                   // ticket -> session
    json::array log_;

    std::string next_id(std::string_view prefix);
    void record(const std::string& account, std::string op, json::object details);
    void save();

    Conversation* find(Account& account, const std::string& id);
    // Finishes the runs whose time has come.
    void settle(Account& account, double now);
    std::string status(const Conversation& conversation, double now) const;
    bool waiting_for_approval(const Account& account, const std::string& thread) const;
    void finish(Account& account, Conversation& conversation, double now);
    // Ends a conversation's run at once with Muse's `reply`, withdrawing its approvals.
    void halt(Account& account, Conversation& conversation, double now, std::string reply);
    // What answers a message: the next queued outcome, else the first rule that finds it,
    // else the defaults (with the writer's formats answered in JSON).
    Outcome outcome_for(Account& account, const Message& message);
    // Uses up the quota a message costs.
    void charge(Account& account);
    FileRef make_file(Account& account, const Conversation& conversation, const Run& run,
                      const PlannedFile& planned);
    void start_run(Account& account, Conversation& conversation, const Message& message,
                   double now);
    json::object summary(const Conversation& conversation, double now) const;
    json::object media_of(const FileRef& file) const;
};

}  // namespace corvane::musesim
