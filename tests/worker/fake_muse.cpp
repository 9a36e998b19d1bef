/*
 * Plays Muse and its browsers in memory, so that worker tests can script results and read back
 * what was asked. The factory hands out clients that keep no state of their own: accounts,
 * conversations, file bytes and recorded calls live in FakeMuse, keyed by id, and outlast a
 * client. A submit opens a conversation, wait_result takes the next scripted outcome for it and
 * stores its files, and the downloads serve those bytes. One mutex guards the state, because tests
 * read it while coroutines run, and it is released before a coroutine sleeps. Private FakeMuse
 * helpers expect it to be held already.
 */
#include "fake_muse.hpp"

#include "engine/muse/errors.hpp"
#include "engine/muse/records.hpp"
#include "support/png.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::test {

using engine::muse::GenerationError;
using engine::muse::NoMediaReply;
using engine::muse::NotLoggedIn;

// The delay is in seconds of util::clock. Zero answers at once, and a negative value never
// answers.
Outcome files(std::vector<FakeFile> list, double delay) {
    Outcome outcome;
    outcome.files = std::move(list);
    outcome.delay = delay;
    return outcome;
}

// The text becomes part of the error for text and hopeless outcomes and is the whole error for
// error. A login_lost outcome ignores it.
Outcome answer(Outcome::Kind kind, std::string text) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.text = std::move(text);
    return outcome;
}

// The wait succeeds and lists all the files, but only the first can be downloaded. Of three files,
// the second and third throw when fetched.
Outcome download_breaks(std::vector<FakeFile> list) {
    Outcome outcome = files(std::move(list));
    outcome.kind = Outcome::Kind::download_fails;
    return outcome;
}

// The delay of -1 makes wait_result sleep for its full timeout and then throw, so the file given
// here is never delivered.
Outcome never_ends() {
    return files({png_file()}, -1);
}

FakeFile png_file() {
    return {"image/png", tiny_png()};
}

// The length is passed because the bytes begin with NULs, where a plain C string would end: 4
// bytes and then 20 make 24. The literal is split since "\x18f" would read the f as another hex
// digit.
FakeFile video_file(std::string mime) {
    return {std::move(mime), std::string("\0\0\0\x18"
                                         "ftypmp42 video bytes",
                                         24)};
}

namespace {

// A send Muse took into `session`. Built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside them. See docs/DEVELOPING.md, coroutine pitfalls.
engine::muse::SendResult taken(std::string session) {
    engine::muse::SendResult r;
    r.ok = true;
    // The record copies the id before the next line moves it away.
    r.record = boost::json::object{{"ok", true}, {"sessionId", session}};
    r.sessionId = std::move(session);
    return r;
}

}  // namespace

// One account's page and browser in a single object, so both sides see the same account state. It
// refers to the FakeMuse it came from, which must outlive it.
class FakeMuse::Client final : public engine::muse::MusePage, public engine::AccountBrowser {
public:
    Client(FakeMuse& muse, std::string account) : muse_(muse), id_(std::move(account)) {}

    // Only the latest setting is kept, and it is read through vpn(); calls() does not show it.
    void set_vpn(bool on, std::string location) override {
        std::lock_guard lock(muse_.mutex_);
        auto& vpn = muse_.account(id_).vpn;
        vpn.on = on;
        vpn.location = std::move(location);
    }
    void forget_vpn_port() override {
        std::lock_guard lock(muse_.mutex_);
        ++muse_.account(id_).vpn.forgotten;
    }

    // Being logged out wins over a scripted ready error. Either one throws after the call has been
    // recorded.
    asio::awaitable<PageState> ensure_ready(std::optional<ProxyRecord>) override {
        std::string error;
        bool logged_out = false;
        {
            std::lock_guard lock(muse_.mutex_);
            auto& acc = call("ensure_ready");
            logged_out = acc.logged_out;
            error = acc.ready_error;
            // Only a successful check gives the account a page session, which session_alive and
            // has_working_window then report.
            if (!logged_out && error.empty()) acc.page_session = true;
        }
        if (logged_out) throw NotLoggedIn("Tài khoản chưa đăng nhập Muse");
        if (!error.empty()) throw GenerationError(error);
        PageState ready;
        ready.connected = true;
        ready.hasChat = true;
        co_return ready;
    }

    // Opening gives a page session even to a logged out account, because a page that needs a login
    // can still be shown.
    asio::awaitable<void> open(std::optional<ProxyRecord>, bool visible) override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call(visible ? "open visible" : "open hidden");
        acc.page_session = true;
        acc.visible.push_back(visible);
        co_return;
    }

    asio::awaitable<PageState> state() override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call("state");
        ++acc.state_calls;
        // With ready_after at 3, the first two calls show no chat and the third and later ones do.
        // At 0 the chat never appears.
        const bool ready = acc.ready_after > 0 && acc.state_calls >= acc.ready_after;
        PageState state;
        state.connected = true;
        state.hasChat = ready;
        co_return state;
    }

    // Continuing a conversation keeps its files but replaces its prompt, so a script by prompt
    // follows the latest one sent.
    asio::awaitable<std::string> submit(std::string kind, std::string prompt, std::string,
                                        std::vector<engine::muse::RefItem>,
                                        std::optional<std::string> into) override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call("submit");
        // Thrown before anything is stored: calls() shows the attempt, while submits() and the
        // conversations do not.
        if (acc.answer_lost) throw engine::muse::AnswerLost("Muse không nhận yêu cầu: answer_lost");
        const std::string session = into ? *into : muse_.new_session_id();
        auto& conversation = muse_.conversations_[session];
        conversation.account = id_;
        conversation.prompt = prompt;
        muse_.submits_.push_back({id_, session, kind, prompt});
        co_return session;
    }

    asio::awaitable<void> say(std::string session, std::string text) override {
        std::lock_guard lock(muse_.mutex_);
        call("say");
        muse_.says_.push_back({id_, session, "", text});
        co_return;
    }

    // An unknown session gives an empty list. Looking it up also creates an empty conversation
    // without an account, which conversation_ids does not list for a real account.
    asio::awaitable<std::vector<std::string>> media_paths(std::string session) override {
        std::lock_guard lock(muse_.mutex_);
        call("media_paths");
        std::vector<std::string> keys;
        for (const auto& item : muse_.conversations_[session].items) {
            keys.push_back(engine::muse::media_key(item));
        }
        co_return keys;
    }

    // The outcome is taken at the start of the wait, so even a wait that is dropped halfway uses
    // up one scripted outcome.
    asio::awaitable<std::vector<MediaItem>> wait_result(engine::muse::WaitRequest r) override {
        // Every kind other than image, remix included, is counted in the video group.
        const std::string group = r.kind == "image" ? "image" : "video";
        Outcome outcome;
        {
            std::lock_guard lock(muse_.mutex_);
            call("wait_result");
            outcome = muse_.next_outcome(id_, r.session_id);
            muse_.enter_generation(id_, group);
        }
        // Lowers the running counts however the wait ends: by a result, by an exception or by the
        // coroutine being destroyed while it sleeps. Its destructor locks the mutex, so it must
        // not run while this coroutine holds it.
        struct Leave {
            FakeMuse& muse;
            std::string account, group;
            ~Leave() {
                std::lock_guard lock(muse.mutex_);
                muse.leave_generation(account, group);
            }
        } leave{muse_, id_, group};

        // A delay of 40 with a timeout of 30 sleeps 30 seconds and fails. A delay equal to the
        // timeout still succeeds.
        if (outcome.delay < 0 || outcome.delay > r.timeout) {
            co_await util::clock::sleep(r.timeout);
            {
                // The timeout is noted as a cancel of the session, so cancels() holds it although
                // calls() has no "cancel" entry.
                std::lock_guard lock(muse_.mutex_);
                muse_.cancels_.emplace_back(id_, r.session_id);
            }
            throw GenerationError("Quá " + std::to_string(static_cast<long long>(r.timeout)) +
                                  " giây chưa có kết quả");
        }
        if (outcome.delay > 0) co_await util::clock::sleep(outcome.delay);
        // Progress is reported before the outcome is looked at, so failing outcomes report it too.
        // No lock is held here, which leaves the callback free to use this object.
        if (r.on_progress) r.on_progress(55);
        switch (outcome.kind) {
            // Both kinds throw the same error with the same text; they differ only in the flag
            // passed last.
            case Outcome::Kind::text:
            case Outcome::Kind::hopeless:
                throw NoMediaReply("Muse trả lời nhưng không có file: " + outcome.text,
                                   outcome.text, outcome.kind == Outcome::Kind::hopeless);
            case Outcome::Kind::login_lost:
                throw NotLoggedIn("Phiên đăng nhập Muse đã hết");
            case Outcome::Kind::error:
                throw GenerationError(outcome.text);
            case Outcome::Kind::files:
            case Outcome::Kind::download_fails:
                break;
        }
        std::vector<MediaItem> items;
        // Declared after `leave`, so it is released first. In the other order ~Leave would lock a
        // mutex that is still held.
        std::lock_guard lock(muse_.mutex_);
        auto& conversation = muse_.conversations_[r.session_id];
        for (const auto& file : outcome.files) {
            items.push_back(muse_.add_file(conversation, file));
            // The item stays in the result and only its bytes go, so the failure shows at download
            // and not here.
            if (outcome.kind == Outcome::Kind::download_fails && items.size() > 1) {
                muse_.file_bytes_.erase(items.back().path);
            }
        }
        co_return items;
    }

    asio::awaitable<std::string> download(std::string path) override {
        co_return file_bytes(path, "download");
    }

    // As the page's streamed download: a part file beside the target, then the target, which
    // is never replaced.
    asio::awaitable<void> download_to(std::string path, std::filesystem::path target) override {
        const std::filesystem::path part = target.string() + ".part";
        // The bytes are fetched before write_whole is entered, so when they are missing the call
        // throws and no part file is left.
        util::files::write_whole(part, file_bytes(path, "download_to"));
        if (!util::files::rename_no_replace(part, target)) {
            // The target already exists and stays as it is; the part file is removed so that the
            // failure leaves nothing behind.
            std::filesystem::remove(part);
            throw std::filesystem::filesystem_error("Tệp đã có, không ghi đè", target,
                                                    std::make_error_code(std::errc::file_exists));
        }
        co_return;
    }

    // Only notes the request. A wait_result that is under way for the session goes on.
    asio::awaitable<boost::json::value> cancel(std::string session) override {
        std::lock_guard lock(muse_.mutex_);
        call("cancel");
        muse_.cancels_.emplace_back(id_, session);
        co_return boost::json::value("ok");
    }

    asio::awaitable<QuotaInfo> quota() override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call("quota");
        if (!acc.quota_error.empty()) throw GenerationError(acc.quota_error);
        // An account with no scripted quota answers with a default QuotaInfo, not with an error.
        co_return acc.quota.value_or(QuotaInfo{});
    }

    asio::awaitable<PageState> refresh_session() override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call("refresh_session");
        if (acc.logged_out) throw NotLoggedIn("Phiên đăng nhập Muse đã hết");
        co_return PageState{};
    }

    asio::awaitable<std::vector<std::string>> conversation_ids() override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call("conversation_ids");
        if (!acc.sessions_error.empty()) throw GenerationError(acc.sessions_error);
        std::vector<std::string> ids;
        for (const auto& [id, conversation] : muse_.conversations_) {
            // Conversations of all accounts share one map, so the others are filtered out here.
            if (conversation.account == id_) ids.push_back(id);
        }
        co_return ids;
    }

    bool session_alive() const override {
        std::lock_guard lock(muse_.mutex_);
        return muse_.account(id_).page_session;
    }

    // The fake page has no helper: a page call is recorded and answers nothing.
    asio::awaitable<boost::json::value> _js(std::string expr, double) override {
        std::lock_guard lock(muse_.mutex_);
        call("_js " + expr);
        co_return nullptr;
    }

    // A message is taken as a chat line.
    asio::awaitable<engine::muse::SendResult> _send(std::string text,
                                                    std::vector<engine::muse::Attachment>,
                                                    std::optional<std::string> into) override {
        std::lock_guard lock(muse_.mutex_);
        call("_send");
        // The id is new when the message continues no session. No conversation is stored for it,
        // so it appears in says() but not in conversation_ids().
        const auto r = taken(into ? *into : muse_.new_session_id());
        muse_.says_.push_back({id_, r.sessionId, "", std::move(text)});
        co_return r;
    }

    GenerationError _send_error(const engine::muse::SendResult&,
                                std::string_view what) const override {
        return GenerationError("Muse không nhận " + std::string(what));
    }

    asio::awaitable<int> deny_approvals(std::int64_t) override {
        std::lock_guard lock(muse_.mutex_);
        call("deny_approvals");
        co_return 0;
    }

    // Ends the page session but leaves the port and the reachable ports alone, as the browser goes
    // on running.
    asio::awaitable<void> close() override {
        std::lock_guard lock(muse_.mutex_);
        call("close").page_session = false;
        co_return;
    }

    // Recorded as "shutdown". The page session is gone before the sleep, so a slow stop already
    // looks closed to others while it lasts.
    asio::awaitable<void> stop() override {
        double seconds = 0;
        {
            std::lock_guard lock(muse_.mutex_);
            auto& acc = call("shutdown");
            acc.page_session = false;
            seconds = acc.stop_seconds;
        }
        // Slept outside the lock; otherwise the other clients and the test would block for as long
        // as the stop takes.
        if (seconds > 0) co_await util::clock::sleep(seconds);
    }

    bool has_working_window() const override {
        std::lock_guard lock(muse_.mutex_);
        return muse_.account(id_).page_session;
    }

    asio::awaitable<void> set_visible(bool visible) override {
        std::lock_guard lock(muse_.mutex_);
        call("set_visible").visible.push_back(visible);
        co_return;
    }

    std::optional<int> port() const override {
        std::lock_guard lock(muse_.mutex_);
        return muse_.account(id_).port;
    }

    std::optional<int> _saved_port(bool) const override {
        std::lock_guard lock(muse_.mutex_);
        return muse_.account(id_).saved_port;
    }

    // Without a port the account's own one is probed, and with neither the answer is false. A
    // probe is not recorded in calls().
    bool reachable(std::optional<int> port) const override {
        std::lock_guard lock(muse_.mutex_);
        const auto& acc = muse_.account(id_);
        const auto probed = port ? port : acc.port;
        return probed && acc.reachable.contains(*probed);
    }

    // Takes over the port without making it reachable: reachable() goes by the set given to
    // set_browser or filled by start.
    void adopt(int port, std::optional<ProxyRecord>) override {
        std::lock_guard lock(muse_.mutex_);
        call("adopt " + std::to_string(port)).port = port;
    }

    // Each account gets the same port number. They do not clash, because reachable ports are kept
    // per account. Unlike open, this gives no page session and adds nothing to visibility().
    asio::awaitable<void> start(std::optional<ProxyRecord>, bool visible) override {
        std::lock_guard lock(muse_.mutex_);
        auto& acc = call(visible ? "start visible" : "start hidden");
        acc.port = 9999;
        acc.reachable.insert(9999);
        co_return;
    }

    asio::awaitable<void> open_view(std::string url) override {
        std::lock_guard lock(muse_.mutex_);
        call("open_view").views.push_back(url);
        co_return;
    }

private:
    FakeMuse& muse_;
    std::string id_;

    // Under the mutex.
    Account& call(const std::string& name) {
        auto& acc = muse_.account(id_);
        // Recorded before the caller does its work, so calls that then throw are listed as well.
        acc.calls.push_back(name);
        return acc;
    }

    // A result file's bytes, the call recorded under `name`.
    std::string file_bytes(const std::string& path, const std::string& name) {
        // Locks by itself, so its callers must not hold the mutex.
        std::lock_guard lock(muse_.mutex_);
        call(name);
        const auto found = muse_.file_bytes_.find(path);
        // Reached for an unknown path and for a file whose bytes a download_fails outcome took
        // away.
        if (found == muse_.file_bytes_.end()) throw GenerationError("Tải file bị thiếu dữ liệu");
        return found->second;
    }
};

// The returned function keeps a pointer to this object, which must outlive it. Each call makes a
// new client and counts it, while an account's state carries over to its next client. Page and
// browser are the same client under shared ownership.
worker::ClientFactory FakeMuse::factory() {
    return [this](const std::string& account_id, engine::muse::LogFn) {
        std::lock_guard lock(mutex_);
        ++clients_made_;
        auto client = std::make_shared<Client>(*this, account_id);
        return engine::muse::MuseAccount{client, client};
    };
}

// Creates the account on first use, which is why the const readers below look it up with find
// instead. The mutex must be held.
FakeMuse::Account& FakeMuse::account(const std::string& id) {
    return accounts_[id];
}

// Replaces the list still left for this prompt. The outcomes are used up one per wait; after the
// last, the account's list and then the default apply.
void FakeMuse::script_prompt(const std::string& prompt, std::vector<Outcome> outcomes) {
    std::lock_guard lock(mutex_);
    by_prompt_[prompt] = std::move(outcomes);
}

void FakeMuse::script_account(const std::string& id, std::vector<Outcome> outcomes) {
    std::lock_guard lock(mutex_);
    account(id).outcomes = std::move(outcomes);
}

void FakeMuse::set_default(Outcome outcome) {
    std::lock_guard lock(mutex_);
    default_ = std::move(outcome);
}

// Seen by ensure_ready and refresh_session only. A page session that is already there stays, and
// submit still works.
void FakeMuse::log_out(const std::string& id, bool logged_out) {
    std::lock_guard lock(mutex_);
    account(id).logged_out = logged_out;
}

void FakeMuse::fail_ready(const std::string& id, std::string error) {
    std::lock_guard lock(mutex_);
    account(id).ready_error = std::move(error);
}

void FakeMuse::set_quota(const std::string& id, QuotaInfo info) {
    std::lock_guard lock(mutex_);
    account(id).quota = std::move(info);
}

void FakeMuse::fail_quota(const std::string& id, std::string error) {
    std::lock_guard lock(mutex_);
    account(id).quota_error = std::move(error);
}

// Puts files in a conversation without any submit, ready to be listed and downloaded. Calling it
// again for the same session adds to its files.
void FakeMuse::add_conversation(const std::string& id, const std::string& session,
                                std::vector<FakeFile> list) {
    std::lock_guard lock(mutex_);
    auto& conversation = conversations_[session];
    conversation.account = id;
    for (const auto& file : list)
        add_file(conversation, file);
}

void FakeMuse::lose_answers(const std::string& id) {
    std::lock_guard lock(mutex_);
    account(id).answer_lost = true;
}

void FakeMuse::fail_sessions(const std::string& id, std::string error) {
    std::lock_guard lock(mutex_);
    account(id).sessions_error = std::move(error);
}

// State calls made before this one count too, since the counter is not reset.
void FakeMuse::ready_after_polls(const std::string& id, int n) {
    std::lock_guard lock(mutex_);
    account(id).ready_after = n;
}

// Replaces all three values at once. A port that is missing from `reachable` acts as a browser
// that no longer answers.
void FakeMuse::set_browser(const std::string& id, std::optional<int> port,
                           std::optional<int> saved_port, std::set<int> reachable) {
    std::lock_guard lock(mutex_);
    auto& acc = account(id);
    acc.port = port;
    acc.saved_port = saved_port;
    acc.reachable = std::move(reachable);
}

// Gives the session without leaving a trace in calls(), unlike ensure_ready or open.
void FakeMuse::give_page_session(const std::string& id) {
    std::lock_guard lock(mutex_);
    account(id).page_session = true;
}

void FakeMuse::slow_stop(const std::string& id, double seconds) {
    std::lock_guard lock(mutex_);
    account(id).stop_seconds = seconds;
}

// Returns a copy made under the lock, so a test can walk it while runs go on adding entries.
std::vector<Sent> FakeMuse::submits() const {
    std::lock_guard lock(mutex_);
    return submits_;
}

std::vector<Sent> FakeMuse::says() const {
    std::lock_guard lock(mutex_);
    return says_;
}

std::vector<std::pair<std::string, std::string>> FakeMuse::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::vector<std::string> FakeMuse::calls(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(id);
    return found == accounts_.end() ? std::vector<std::string>{} : found->second.calls;
}

FakeVpn FakeMuse::vpn(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(id);
    return found == accounts_.end() ? FakeVpn{} : found->second.vpn;
}

std::vector<std::string> FakeMuse::opened_views(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(id);
    return found == accounts_.end() ? std::vector<std::string>{} : found->second.views;
}

std::vector<bool> FakeMuse::visibility(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(id);
    return found == accounts_.end() ? std::vector<bool>{} : found->second.visible;
}

int FakeMuse::clients_made() const {
    std::lock_guard lock(mutex_);
    return clients_made_;
}

// The key is an account id or "id/group", as enter_generation writes them. A key that never ran
// gives 0.
int FakeMuse::high_water(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = high_.find(id);
    return found == high_.end() ? 0 : found->second;
}

// Takes no lock, because the call it makes does.
int FakeMuse::high_water(const std::string& id, const std::string& group) const {
    return high_water(id + "/" + group);
}

int FakeMuse::high_water_total() const {
    std::lock_guard lock(mutex_);
    return high_total_;
}

int FakeMuse::running_now() const {
    std::lock_guard lock(mutex_);
    return running_total_;
}

// Picks by the conversation's prompt first, then by account, then the default. A prompt scripted
// with an error and then files fails once, succeeds once and afterwards falls through. The default
// is copied and never used up.
Outcome FakeMuse::next_outcome(const std::string& id, const std::string& session) {
    // Must be given a list that is not empty; both uses check that first.
    const auto take = [](std::vector<Outcome>& list) {
        Outcome first = list.front();
        list.erase(list.begin());
        return first;
    };
    const auto conversation = conversations_.find(session);
    if (conversation != conversations_.end()) {
        auto scripted = by_prompt_.find(conversation->second.prompt);
        if (scripted != by_prompt_.end() && !scripted->second.empty())
            return take(scripted->second);
    }
    auto& own = account(id).outcomes;
    return own.empty() ? default_ : take(own);
}

std::string FakeMuse::new_session_id() {
    char id[40];
    // With next_id_ at 1 this gives "c0ffee01-0000-4000-8000-000000000001": 36 characters, which
    // fit the buffer with their ending NUL.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0xc0ffee00 + next_id_, next_id_);
    ++next_id_;
    return id;
}

// A type that does not start with "image/" is stored as an .mp4 video. The number comes from the
// counter that session ids use too, so no path is given out twice.
MediaItem FakeMuse::add_file(Conversation& conversation, const FakeFile& file) {
    const bool image = file.mime.starts_with("image/");
    MediaItem item{.path = "/files/" + std::to_string(next_id_++) + (image ? ".png" : ".mp4"),
                   .bytes = static_cast<std::int64_t>(file.bytes.size()),
                   .kind = image ? "image" : "video",
                   .mime = file.mime};
    conversation.items.push_back(item);
    file_bytes_[item.path] = file.bytes;
    return item;
}

// Counts each wait under the account, under its group and in the total. Two images and one video
// at once on acc1 give 3 for "acc1", 2 for "acc1/image" and 1 for "acc1/video".
void FakeMuse::enter_generation(const std::string& id, const std::string& group) {
    for (const auto& key : {id, id + "/" + group}) {
        high_[key] = std::max(high_[key], ++running_[key]);
    }
    high_total_ = std::max(high_total_, ++running_total_);
}

// Must get the same id and group as the matching enter_generation, or the counts drift. The high
// marks stay, so tests can read them after the runs end.
void FakeMuse::leave_generation(const std::string& id, const std::string& group) {
    --running_[id];
    --running_[id + "/" + group];
    --running_total_;
}

}  // namespace corvane::test
