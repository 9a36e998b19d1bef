/*
 * Runs the sign-in, machine, quota, file and control side of a simulated service. A cookie from
 * sign_in() or redeem_ticket() is resolved to an Account by session_account(), and the page-facing
 * methods then work on that Account, while control operations name the account and reach it
 * through account(). Accounts, sessions and counters sit in state_, which save() hands to storage
 * after a change; tickets, pending navigations, quota queries, open files and the request log are
 * separate members that save() does not write. Scripted faults and settings enter through
 * configure(), which checks them before the page-facing methods read them.
 */
#include "service.hpp"

#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

#include <boost/json/value_from.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::musesim {
namespace {

constexpr double kWeek = 7 * 24 * 3600;

// Settings of an account that the control API may change.
constexpr std::array<std::string_view, 18> kSettable = {"login",           "vm",
                                                        "wake_after",      "auth_http",
                                                        "quota",           "quota_after",
                                                        "quota_step",      "subscriptions_blocked",
                                                        "quota_withheld",  "slice_delay",
                                                        "run_seconds",     "send_faults",
                                                        "page_send_fault", "file_faults",
                                                        "list_failures",   "list_limit",
                                                        "list_lag",        "decide_failures"};
// "expired" still resolves in session_account() so that auth_probe() can answer 401, whereas
// "logged_out" makes session_account() return null.
constexpr std::array<std::string_view, 3> kLogins = {"ok", "expired", "logged_out"};
constexpr std::array<std::string_view, 3> kMachines = {"asleep", "starting", "ready"};
constexpr std::array<std::string_view, 8> kSendFaults = {
    "transport",     "send_failed",  "rejected",       "no_id",
    "accepted_drop", "accepted_cut", "accepted_empty", "expired"};
constexpr std::array<std::string_view, 2> kPageFaults = {"transport", "send_failed"};
// The list a file fault belongs to decides which request uses it up: take_file_fault() gives these
// to slice reads and the close list to closes. A name in neither list would block the queue for
// good, so check_settings() rejects it.
constexpr std::array<std::string_view, 4> kSliceFaults = {"piece", "long_piece", "short_piece",
                                                          "slice_error"};
constexpr std::array<std::string_view, 1> kCloseFaults = {"close_error"};
constexpr std::array<std::string_view, 2> kDestinations = {"login", "start"};

constexpr std::string_view kAsleepReply = "Máy Muse đã ngủ nên việc đang làm đã dừng.";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void check_not_negative(double value, const char* what) {
    if (value < 0) throw ValidationError(std::string(what) + " không được âm");
}

// configure() runs this on the merged copy before it replaces the account, so a throw here leaves
// the stored account as it was.
void check_settings(const Account& account) {
    if (!one_of(kLogins, account.login)) throw ValidationError("login không hợp lệ");
    if (!one_of(kMachines, account.vm)) throw ValidationError("vm không hợp lệ");
    for (const auto& fault : account.send_faults) {
        if (!one_of(kSendFaults, fault)) throw ValidationError("Lỗi gửi lạ: " + fault);
    }
    if (account.page_send_fault && !one_of(kPageFaults, *account.page_send_fault))
        throw ValidationError("Lỗi gửi của trang lạ: " + *account.page_send_fault);
    for (const auto& fault : account.file_faults) {
        if (!one_of(kSliceFaults, fault) && !one_of(kCloseFaults, fault))
            throw ValidationError("Lỗi đọc tệp lạ: " + fault);
    }
    check_not_negative(account.quota_after, "quota_after");
    check_not_negative(account.list_failures, "list_failures");
    check_not_negative(account.list_limit.value_or(0), "list_limit");
    check_not_negative(account.list_lag, "list_lag");
}

// An outcome without a file list passes, because the missing list is read as an empty one.
void check_outcome(const Outcome& outcome) {
    for (const auto& file : outcome.files.value_or(std::vector<PlannedFile>{})) {
        if (file.kind != "image" && file.kind != "video") {
            throw ValidationError("Loại file lạ: " + file.kind);
        }
    }
}

}  // namespace

// Both references are kept, so the storage and the clips must outlive the service.
Service::Service(Storage& storage, const Clips& clips)
    : storage_(storage), clips_(clips), state_(storage.load()) {}

// All prefixes share one counter, which open_file() also uses for handles, so two ids never carry
// the same number: with the counter at 41, the next id ends in "_42". The counter is part of
// state_, and the caller has to save.
std::string Service::next_id(std::string_view prefix) {
    return std::string(prefix) + "_" + std::to_string(++state_.counter);
}

// Sequence numbers start at 1 and follow the entry's place in the log, which log_since() relies
// on. The details are written last, so a detail named like a fixed field, such as "op", would
// replace it.
void Service::record(const std::string& account, std::string op, json::object details) {
    json::object entry;
    entry["seq"] = static_cast<std::int64_t>(log_.size() + 1);
    entry["t"] = util::clock::now();
    entry["account"] = account;
    entry["op"] = std::move(op);
    for (auto& [key, value] : details)
        entry[key] = std::move(value);
    log_.push_back(std::move(entry));
}

void Service::save() {
    storage_.save(state_);
}

// --- sign-in ---

Account& Service::account(const std::string& name) {
    // The stripped name serves this check only; the account is stored under the name exactly as
    // given, so names that differ in outer spaces are different accounts.
    if (util::utf8::strip(name).empty()) throw ValidationError("Thiếu tên tài khoản");
    // Finds the account or makes one with default settings. A new account is not saved here; that
    // is left to the caller.
    auto [entry, made] = state_.accounts.try_emplace(name);
    if (made) entry->second.name = name;
    return entry->second;
}

std::string Service::sign_in(const std::string& name) {
    Account& signed_in = account(name);
    // The login state belongs to the account, not to the session, so signing in also ends an
    // "expired" state for the account's other cookies.
    signed_in.login = "ok";
    const std::string cookie = util::uuid_hex();
    state_.sessions[cookie] = name;
    record(signed_in.name, "sign_in", {});
    save();
    return cookie;
}

std::int64_t Service::page_loaded(const std::string& cookie, const std::string& path) {
    const auto session = state_.sessions.find(cookie);
    // Loads without a known session count too and are logged under an empty account name. The
    // number matters beyond the log: configure() ties a page send fault to the count reached so
    // far.
    const std::int64_t load = ++state_.page_loads;
    record(session == state_.sessions.end() ? "" : session->second, "page",
           {{"path", path}, {"load", load}});
    save();
    return load;
}

std::string Service::login_ticket(const std::string& cookie) {
    std::string ticket = util::uuid_hex();
    tickets_[ticket] = cookie;
    return ticket;
}

std::optional<std::string> Service::redeem_ticket(const std::string& ticket) {
    const auto found = tickets_.find(ticket);
    if (found == tickets_.end()) return std::nullopt;
    // The cookie is moved out before the erase, which destroys the entry. With the entry gone, a
    // second use of the same ticket finds nothing.
    std::string cookie = std::move(found->second);
    tickets_.erase(found);
    return cookie;
}

std::optional<std::string> Service::take_navigation(const Account& account) {
    const auto pending = navigations_.find(account.name);
    if (pending == navigations_.end()) return std::nullopt;
    // navigate() stores only "login" or "start", so whatever is not "login" is "start".
    std::string path = pending->second == "login" ? "/login" : "/thread/new";
    navigations_.erase(pending);
    return path;
}

void Service::sign_out(const std::string& cookie) {
    if (state_.sessions.erase(cookie) > 0) save();
}

// Null covers three cases: an unknown cookie, a session whose account is missing, and an account
// that is logged out. Otherwise the pointer leads into state_, so changes made through it are
// changes to the stored account.
Account* Service::session_account(std::string_view cookie) {
    const auto session = state_.sessions.find(std::string(cookie));
    if (session == state_.sessions.end()) return nullptr;
    const auto found = state_.accounts.find(session->second);
    if (found == state_.accounts.end() || found->second.login == "logged_out") return nullptr;
    return &found->second;
}

// --- the machine ---

std::string Service::machine(Account& account, double now) {
    const std::string before = account.vm;
    if (account.vm == "asleep") {
        account.vm = "starting";
        // The old ready time must go first, or a machine without `wake_after` could turn ready
        // from an earlier waking. With `wake_after` 5 at time 100 it is ready from 105 on; with 0
        // it passes through "starting" to "ready" within this call; with none it stays "starting".
        account.ready_at.reset();
        if (account.wake_after) account.ready_at = now + *account.wake_after;
    }
    if (account.vm == "starting" && account.ready_at && now >= *account.ready_at) {
        account.vm = "ready";
    }
    if (account.vm != before) save();
    return account.vm;
}

Refusal Service::auth_probe(Account& account, double now) {
    record(account.name, "auth", {});
    // A scripted HTTP status wins over an expired login, and both answer before the machine is
    // looked at.
    if (account.auth_http != 0)
        return Refusal::with_detail(account.auth_http, "Dịch vụ đăng nhập đang lỗi");
    if (account.login == "expired") return Refusal::with_detail(401, "Phiên đăng nhập đã hết");
    std::string vm = account.vm;
    // The probe calls machine() only to complete a waking that is due. A sleeping machine is
    // reported as "asleep" and stays so, since calling machine() then would start it.
    if (vm == "starting" && account.ready_at && now >= *account.ready_at)
        vm = machine(account, now);
    return {200, {{"vm", vm}, {"account", account.name}}};
}

// --- quota ---

std::optional<std::string> Service::quota_query(Account& account) {
    if (account.subscriptions_blocked) return std::nullopt;
    std::string query = "q" + util::uuid_hex();
    quota_queries_[account.name][query] = 0;
    return query;
}

// Each query has its own count of requests. With `quota_after` 2, the first two requests see
// counts 0 and 1 and get nothing, and the third sees 2 and gets the numbers.
std::optional<json::object> Service::quota(Account& account, const std::string& query) {
    auto& queries = quota_queries_[account.name];
    const auto asked = queries.find(query);
    // Requests turned away here are not counted, so withholding the quota does not use up the
    // unanswered requests of a query.
    if (account.quota_withheld || asked == queries.end()) return std::nullopt;
    // The numbers come with the request after `quota_after` unanswered ones.
    if (asked->second++ < account.quota_after) return std::nullopt;
    auto numbers = boost::json::value_from(account.quota).as_object();
    // An absent "resetsAt" is treated like a null one, because the look-up inserts null. Only the
    // JSON copy is filled in, so the reset time moves along with the clock from answer to answer.
    if (numbers["resetsAt"].is_null()) numbers["resetsAt"] = std::floor(util::clock::now() + kWeek);
    return numbers;
}

// --- files ---

std::optional<std::pair<std::int64_t, std::int64_t>> Service::open_file(Account& account,
                                                                        const std::string& path) {
    const auto found = account.workspace.find(path);
    if (found == account.workspace.end()) return std::nullopt;
    const FileRef& file = found->second;
    const std::int64_t handle = ++state_.counter;
    // The reported size includes `size_lie` while the bytes are the real ones: a file of 1000
    // bytes with a lie of 24 is announced as 1024. The same sum is returned to the caller, and the
    // two must agree.
    open_files_[handle] =
        OpenFile{account.name, storage_.blob(file.blob), file.size + file.size_lie, path};
    record(account.name, "open", {{"path", path}, {"handle", handle}});
    return std::pair{handle, file.size + file.size_lie};
}

const OpenFile* Service::open_handle(const Account& account, std::int64_t handle) const {
    const auto found = open_files_.find(handle);
    // A handle of another account is treated like an unknown one. The pointer returned below holds
    // only until close_file() erases the entry.
    if (found == open_files_.end() || found->second.account != account.name) return nullptr;
    return &found->second;
}

void Service::note_slice(const Account& account, std::int64_t handle, std::int64_t offset,
                         std::int64_t length, std::size_t sent) {
    record(account.name, "slice",
           {{"handle", handle},
            {"offset", offset},
            {"length", length},
            {"sent", static_cast<std::int64_t>(sent)}});
}

std::string Service::take_file_fault(Account& account, bool slice) {
    if (account.file_faults.empty()) return "";
    const std::string& next = account.file_faults.front();
    // Only the front fault is considered, so the queue's order is kept. With "close_error" before
    // "piece", slice reads get "" until a close has taken the first; the next slice read then gets
    // "piece".
    if (slice ? !one_of(kSliceFaults, next) : !one_of(kCloseFaults, next)) return "";
    // Copied because `next` refers to the element that pop_front() destroys.
    std::string fault = next;
    account.file_faults.pop_front();
    save();
    return fault;
}

// Only logs the failure; the handle stays open and a later close_file() can still succeed.
void Service::note_close_failure(const Account& account, std::int64_t handle) {
    record(account.name, "close", {{"handle", handle}, {"result", "failed"}});
}

bool Service::close_file(Account& account, std::int64_t handle) {
    const OpenFile* file = open_handle(account, handle);
    if (!file) return false;
    // Logged before the erase, since `file` points into the entry that the erase destroys.
    record(account.name, "close", {{"path", file->path}, {"handle", handle}, {"result", "ok"}});
    open_files_.erase(handle);
    return true;
}

std::optional<std::pair<Storage::Blob, std::string>> Service::file_content(
    Account& account, const std::string& path) {
    // Reads the workspace directly, without a handle, a log entry or the size lie of open_file().
    const auto found = account.workspace.find(path);
    if (found == account.workspace.end()) return std::nullopt;
    return std::pair{storage_.blob(found->second.blob), found->second.mime};
}

// --- control ---

json::object Service::configure(const json::object& changes) {
    const auto* name = changes.if_contains("name");
    if (!name || !name->is_string()) throw ValidationError("Thiếu tên tài khoản (name)");
    Account& target = account(std::string(name->get_string()));
    // The changes are laid over a JSON copy of the whole account, so settings not named keep their
    // values, and a bad key or value throws before the account is touched.
    json::object merged = boost::json::value_from(target).as_object();
    for (const auto& [key, value] : changes) {
        if (key == "name") continue;
        if (!one_of(kSettable, key))
            throw ValidationError("Không đặt được \"" + std::string(key) + "\"");
        merged[key] = value;
    }
    Account updated = read_record<Account>(merged, "account");
    check_settings(updated);
    // Setting the machine by hand drops any planned waking. A machine set to "starting" therefore
    // stays there until "vm" is set again, as machine() needs a ready time to move on.
    if (changes.contains("vm")) updated.ready_at.reset();
    // The fault holds for the pages loaded so far.
    if (changes.contains("page_send_fault")) updated.page_fault_load = state_.page_loads;
    // Without this, the next sign_in() would set the login back to "ok" and bring the old cookies
    // back to life.
    if (updated.login == "logged_out") {
        std::erase_if(state_.sessions, [&](const auto& s) { return s.second == updated.name; });
    }
    // Must be worked out before the move below, which overwrites the old machine state.
    const bool falls_asleep = updated.vm == "asleep" && target.vm != "asleep";
    target = std::move(updated);
    // A machine that goes to sleep drops the work it was running.
    if (falls_asleep) {
        const double now = util::clock::now();
        // Runs whose time has already come are finished normally first; only those still going are
        // then halted with the sleep reply.
        settle(target, now);
        for (auto& conversation : target.conversations) {
            if (conversation.run) halt(target, conversation, now, std::string(kAsleepReply));
        }
    }
    record(target.name, "configure", {{"changes", changes}});
    save();
    json::object settings = boost::json::value_from(target).as_object();
    for (const auto* heavy : {"conversations", "approvals", "workspace", "outcomes", "rules"})
        settings.erase(heavy);
    return settings;
}

std::size_t Service::queue_outcomes(const std::string& name, std::vector<Outcome> outcomes) {
    Account& target = account(name);
    // All outcomes are checked before the first is queued, so one bad outcome leaves the queue
    // unchanged. The result counts those already waiting too: 2 waiting and 3 new give 5.
    for (const auto& outcome : outcomes)
        check_outcome(outcome);
    for (auto& outcome : outcomes)
        target.outcomes.push_back(std::move(outcome));
    save();
    return target.outcomes.size();
}

std::size_t Service::set_rules(const std::string& name, std::vector<Rule> rules) {
    Account& target = account(name);
    for (const auto& rule : rules) {
        check_outcome(rule.outcome);
        try {
            // Compiled only to find a faulty pattern now, as a ValidationError for the caller; the
            // regex itself is thrown away. The old rules stay until every new one has passed, and
            // an empty list clears them.
            boost::regex{rule.pattern};
        } catch (const boost::regex_error& error) {
            throw ValidationError("Mẫu không hợp lệ \"" + rule.pattern + "\": " + error.what());
        }
    }
    target.rules = std::move(rules);
    record(target.name, "rules", {{"count", static_cast<std::int64_t>(target.rules.size())}});
    save();
    return target.rules.size();
}

json::object Service::switch_conversation(const std::string& name, const std::string& thread,
                                          const json::object& changes) {
    Conversation* conversation = find(account(name), thread);
    if (!conversation) throw ValidationError("Không có hội thoại " + thread);
    // Changes go to a copy, so an unknown key after a valid one leaves the conversation as it was.
    Conversation updated = *conversation;
    for (const auto& [key, value] : changes) {
        if (key == "hidden") {
            updated.hidden = read_record<bool>(value, "hidden");
        } else if (key == "failures") {
            updated.failures = read_record<int>(value, "failures");
            if (updated.failures < 0) throw ValidationError("failures không được âm");
        } else {
            throw ValidationError("Không đặt được \"" + std::string(key) + "\" của hội thoại");
        }
    }
    *conversation = std::move(updated);
    record(name, "switch", {{"thread", thread}, {"changes", changes}});
    save();
    return {{"hidden", conversation->hidden}, {"failures", conversation->failures}};
}

void Service::navigate(const std::string& name, const std::string& to) {
    if (!one_of(kDestinations, to)) throw ValidationError("Không đi tới được \"" + to + "\"");
    // One destination is held per account: a newer one replaces one not yet taken.
    navigations_[account(name).name] = to;
    record(name, "navigate", {{"to", to}});
}

json::array Service::log_since(std::int64_t seq) const {
    json::array entries;
    for (const auto& entry : log_) {
        // Strictly greater, so passing the last number seen gives just the newer entries, and 0
        // gives the whole log.
        if (entry.as_object().at("seq").as_int64() > seq) entries.push_back(entry);
    }
    return entries;
}

}  // namespace corvane::musesim
