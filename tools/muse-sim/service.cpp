#include "service.hpp"

#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::musesim {
namespace {

constexpr double kWeek = 7 * 24 * 3600;

// Settings of an account that the control API may change.
constexpr std::array<std::string_view, 11> kSettable = {"login",          "vm",
                                                        "wake_after",     "auth_http",
                                                        "quota",          "subscriptions_blocked",
                                                        "quota_withheld", "slice_delay",
                                                        "run_seconds",    "send_faults",
                                                        "decide_failures"};
constexpr std::array<std::string_view, 3> kLogins = {"ok", "expired", "logged_out"};
constexpr std::array<std::string_view, 3> kMachines = {"asleep", "starting", "ready"};
constexpr std::array<std::string_view, 4> kSendFaults = {"transport", "send_failed", "rejected",
                                                         "no_id"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Service::Service(Storage& storage, const Clips& clips)
    : storage_(storage), clips_(clips), state_(storage.load()) {}

std::string Service::next_id(std::string_view prefix) {
    return std::string(prefix) + "_" + std::to_string(++state_.counter);
}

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
    if (util::utf8::strip(name).empty()) throw ValidationError("Thiếu tên tài khoản");
    auto [entry, made] = state_.accounts.try_emplace(name);
    if (made) entry->second.name = name;
    return entry->second;
}

std::string Service::sign_in(const std::string& name) {
    Account& signed_in = account(name);
    signed_in.login = "ok";
    const std::string cookie = util::uuid_hex();
    state_.sessions[cookie] = name;
    record(signed_in.name, "sign_in", {});
    save();
    return cookie;
}

void Service::page_loaded(const std::string& cookie, const std::string& path) {
    const auto session = state_.sessions.find(cookie);
    record(session == state_.sessions.end() ? "" : session->second, "page", {{"path", path}});
}

void Service::sign_out(const std::string& cookie) {
    if (state_.sessions.erase(cookie) > 0) save();
}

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
    if (account.auth_http != 0)
        return Refusal::with_detail(account.auth_http, "Dịch vụ đăng nhập đang lỗi");
    if (account.login == "expired") return Refusal::with_detail(401, "Phiên đăng nhập đã hết");
    std::string vm = account.vm;
    if (vm == "starting" && account.ready_at && now >= *account.ready_at)
        vm = machine(account, now);
    return {200, {{"vm", vm}, {"account", account.name}}};
}

// --- quota ---

std::optional<std::string> Service::quota_query(Account& account) {
    if (account.subscriptions_blocked) return std::nullopt;
    std::string query = "q" + util::uuid_hex();
    quota_queries_[account.name].insert(query);
    return query;
}

std::optional<json::object> Service::quota(Account& account, const std::string& query) {
    if (account.quota_withheld || !quota_queries_[account.name].contains(query))
        return std::nullopt;
    auto numbers = boost::json::value_from(account.quota).as_object();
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
    open_files_[handle] =
        OpenFile{account.name, storage_.blob(file.blob), file.size + file.size_lie, path};
    record(account.name, "open", {{"path", path}, {"handle", handle}});
    return std::pair{handle, file.size + file.size_lie};
}

const OpenFile* Service::open_handle(const Account& account, std::int64_t handle) const {
    const auto found = open_files_.find(handle);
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

bool Service::close_file(Account& account, std::int64_t handle) {
    const OpenFile* file = open_handle(account, handle);
    if (!file) return false;
    record(account.name, "close", {{"path", file->path}, {"handle", handle}});
    open_files_.erase(handle);
    return true;
}

std::optional<std::pair<Storage::Blob, std::string>> Service::file_content(
    Account& account, const std::string& path) {
    const auto found = account.workspace.find(path);
    if (found == account.workspace.end()) return std::nullopt;
    return std::pair{storage_.blob(found->second.blob), found->second.mime};
}

// --- control ---

json::object Service::configure(const json::object& changes) {
    const auto* name = changes.if_contains("name");
    if (!name || !name->is_string()) throw ValidationError("Thiếu tên tài khoản (name)");
    Account& target = account(std::string(name->get_string()));
    json::object merged = boost::json::value_from(target).as_object();
    for (const auto& [key, value] : changes) {
        if (key == "name") continue;
        if (!one_of(kSettable, key))
            throw ValidationError("Không đặt được \"" + std::string(key) + "\"");
        merged[key] = value;
    }
    Account updated = read_record<Account>(merged, "account");
    if (!one_of(kLogins, updated.login)) throw ValidationError("login không hợp lệ");
    if (!one_of(kMachines, updated.vm)) throw ValidationError("vm không hợp lệ");
    for (const auto& fault : updated.send_faults) {
        if (!one_of(kSendFaults, fault)) throw ValidationError("Lỗi gửi lạ: " + fault);
    }
    if (changes.contains("vm")) updated.ready_at.reset();
    if (updated.login == "logged_out") {
        std::erase_if(state_.sessions, [&](const auto& s) { return s.second == updated.name; });
    }
    target = std::move(updated);
    record(target.name, "configure", {{"changes", changes}});
    save();
    json::object settings = boost::json::value_from(target).as_object();
    for (const auto* heavy : {"conversations", "approvals", "workspace", "outcomes"})
        settings.erase(heavy);
    return settings;
}

std::size_t Service::queue_outcomes(const std::string& name, std::vector<Outcome> outcomes) {
    Account& target = account(name);
    for (const auto& outcome : outcomes) {
        for (const auto& file : outcome.files.value_or(std::vector<PlannedFile>{})) {
            if (file.kind != "image" && file.kind != "video") {
                throw ValidationError("Loại file lạ: " + file.kind);
            }
        }
    }
    for (auto& outcome : outcomes)
        target.outcomes.push_back(std::move(outcome));
    save();
    return target.outcomes.size();
}

json::array Service::log_since(std::int64_t seq) const {
    json::array entries;
    for (const auto& entry : log_) {
        if (entry.as_object().at("seq").as_int64() > seq) entries.push_back(entry);
    }
    return entries;
}

}  // namespace corvane::musesim
