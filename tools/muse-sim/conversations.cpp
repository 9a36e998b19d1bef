// The conversations of an account: messages, Muse's runs and what they make, and the
// approval requests that hold a run.
#include "service.hpp"
#include "writer_answers.hpp"

#include "util/errors.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

#include <boost/json/value_from.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

namespace corvane::musesim {
namespace {

// 16 MiB, or 16,777,216 bytes. send() refuses only what is larger, so a body of exactly this size
// passes.
constexpr std::int64_t kMessageLimit = std::int64_t{16} << 20;
constexpr std::size_t kTitleLength = 60;
constexpr std::size_t kPreviewLength = 120;

// An approval's `at` that stands for the moment it is raised.
constexpr std::string_view kRaisedNow = "now";

// The request marks have no closing bracket, because the rest of the line can carry details such
// as the ratio. They count only at the very start of a message; a leading space already makes it
// plain chat.
constexpr std::string_view kImageLine = "[Tạo ảnh";
constexpr std::string_view kVideoLine = "[Tạo video";
constexpr std::string_view kRemixLine = "[Remix video";

// Times inside the simulator are seconds, those in its JSON whole milliseconds. Rounding is to the
// nearest: 2.0006 becomes 2001.
std::int64_t millis(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

enum class Request { image, video, remix, chat };

Request request_of(std::string_view line) {
    if (line.starts_with(kImageLine)) return Request::image;
    if (line.starts_with(kVideoLine)) return Request::video;
    if (line.starts_with(kRemixLine)) return Request::remix;
    return Request::chat;
}

// Takes the first ratio named on the line, so "tỷ lệ 16:9" gives "16:9", and falls back to upright
// 9:16 when there is none.
std::string ratio_of(const std::string& line) {
    static const boost::regex ratio(R"(tỷ lệ (\d+:\d+))");
    boost::smatch found;
    return boost::regex_search(line, found, ratio) ? found[1].str() : "9:16";
}

// The words a conversation is named after: the message without its request line.
std::string title_of(const std::string& text) {
    const bool tagged = request_of(text) != Request::chat;
    const auto cut = text.find('\n');
    // "[Tạo ảnh]\nMèo" is named "Mèo". A request line with nothing after it has no line break to
    // cut at and serves as the title itself.
    const std::string body = tagged && cut != std::string::npos ? text.substr(cut + 1) : text;
    const std::string title = util::utf8::cut(util::utf8::strip(body), kTitleLength);
    return title.empty() ? "Cuộc trò chuyện mới" : title;
}

// Splits 32 hex digits into groups of 8, 4, 4, 4 and 12. Fewer than 20 digits would make substr()
// throw.
std::string dashed_uuid() {
    const std::string hex = util::uuid_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// The first rule whose pattern finds something in the text. A pattern too costly to search
// finds nothing.
const Rule* rule_for(const std::vector<Rule>& rules, const std::string& text) {
    for (const auto& rule : rules) {
        try {
            // The pattern is compiled on each call, and Boost reports both a malformed pattern and
            // a search that grows too complex as a runtime_error. Either way the next rule gets
            // its turn. The returned pointer is into rules and lasts only while that list is
            // unchanged.
            if (boost::regex_search(text, boost::regex(rule.pattern))) return &rule;
        } catch (const std::runtime_error&) {
            continue;
        }
    }
    return nullptr;
}

// The reason stands beside the error object and not inside it: {"reason": ..., "error": {"kind":
// ..., "name": ...}}.
Refusal refusal(int status, std::string reason, std::string kind, std::string name) {
    json::object error{{"kind", kind}, {"name", name}};
    return {status, {{"reason", reason}, {"error", error}}};
}

// What a run makes when its outcome names no files. It must agree with default_texts(): a remix
// without an attached video makes nothing here, and the text there asks for one.
std::vector<PlannedFile> default_files(Request request, bool has_video) {
    switch (request) {
        case Request::image:
            return {PlannedFile{"image", {}, {}, 0}};
        case Request::video:
            return {PlannedFile{"video", {}, {}, 0}};
        case Request::remix:
            if (has_video) return {PlannedFile{"video", {}, {}, 0}};
            return {};
        case Request::chat:
            return {};
    }
    return {};
}

std::vector<std::string> default_texts(Request request, bool has_video, const std::string& line) {
    switch (request) {
        case Request::image:
            return {"Đây là ảnh theo yêu cầu của bạn."};
        case Request::video:
            return {"Video của bạn đã xong."};
        case Request::remix:
            if (has_video) return {"Đã làm lại video từ video tham chiếu."};
            return {"Cần một video tham chiếu đính kèm để remix."};
        case Request::chat:
            return {"Muse (giả lập) đã nhận: " + util::utf8::cut(line, 200)};
    }
    return {};
}

}  // namespace

// The pointer is into account.conversations, so don't keep it across anything that adds or removes
// a conversation. An unknown id gives null.
Conversation* Service::find(Account& account, const std::string& id) {
    for (auto& conversation : account.conversations) {
        if (conversation.id == id) return &conversation;
    }
    return nullptr;
}

// Only "pending" holds a run; approved, denied and withdrawn requests all let it go on.
bool Service::waiting_for_approval(const Account& account, const std::string& thread) const {
    return std::any_of(account.approvals.begin(), account.approvals.end(),
                       [&](const auto& a) { return a.thread == thread && a.state == "pending"; });
}

std::string Service::status(const Conversation& conversation, double now) const {
    if (!conversation.run) return "idle";
    // During an outcome's delay the conversation still shows the status it had before the send, so
    // with a delay of 3 a reader sees no "running" for the first three seconds. After that it
    // stays "running" until the run is removed, even past finish_at while an approval is pending.
    if (now < conversation.run->start_at) return conversation.run->status_before;
    return "running";
}

// Runs are completed here, when someone asks, and not at finish_at itself. Methods that depend on
// the current state therefore call this first. A run without finish_at is never completed here,
// and one with a pending approval waits however late it is. However many runs finish, the state is
// saved once.
void Service::settle(Account& account, double now) {
    bool changed = false;
    for (auto& conversation : account.conversations) {
        // This refers to conversation.run itself, which finish() empties, so it must not be read
        // after that call.
        const auto& run = conversation.run;
        if (run && run->finish_at && now >= *run->finish_at &&
            !waiting_for_approval(account, conversation.id)) {
            finish(account, conversation, now);
            changed = true;
        }
    }
    if (changed) save();
}

// Builds the bytes of one planned file in the ratio named on the request line, pads them to a
// planned size if there is one, stores them as a blob and enters the file in the account's
// workspace.
FileRef Service::make_file(Account& account, const Conversation& conversation, const Run& run,
                           const PlannedFile& planned) {
    const Shape shape = shape_of(ratio_of(run.request));
    const bool video = planned.kind == "video";
    // The seed mixes the conversation id with the state's counter so that pictures can differ
    // within one conversation. std::hash may differ between standard libraries, so tests can't
    // rely on exact pixels.
    const auto seed = static_cast<std::uint32_t>(
        std::hash<std::string>{}(conversation.id + std::to_string(state_.counter)));
    std::string bytes = video ? clips_.clip(shape) : draw_png(shape, seed);
    if (planned.bytes)
        bytes = video ? pad_mp4(std::move(bytes), *planned.bytes)
                      : pad_png(std::move(bytes), *planned.bytes);
    std::size_t number = 1;
    for (const auto& turn : conversation.turns)
        number += turn.files.size();
    const std::string name = planned.name ? *planned.name
                                          : conversation.id.substr(0, 8) + "/" +
                                                (video ? "video_" : "image_") +
                                                std::to_string(number) + (video ? ".mp4" : ".png");
    FileRef file;
    file.path = "/workspace/outputs/" + name;
    // This is the true size after padding, and it must be read before the bytes are moved into
    // storage below. The planned lie is kept apart and added only where the size is reported.
    file.size = static_cast<std::int64_t>(bytes.size());
    file.size_lie = planned.size_lie;
    file.mime = video ? "video/mp4" : "image/png";
    file.kind = planned.kind;
    file.blob = storage_.put(next_id("blob"), std::move(bytes));
    account.workspace[file.path] = file;
    return file;
}

void Service::finish(Account& account, Conversation& conversation, double now) {
    // The run is copied before it is removed, because the answer below is still built from its
    // request line and outcome.
    const Run run = *conversation.run;
    conversation.run.reset();
    const Request request = request_of(run.request);
    Turn turn;
    turn.id = next_id("msg");
    turn.role = "assistant";
    // The answer bears the time the run was due and not the time someone looked: due at 10 and
    // first read at 14, it is stamped 10.
    turn.at = run.finish_at.value_or(now);
    // Defaults stand in only for texts or files that were not given. A list that is given but
    // empty is kept, so an outcome can make Muse answer with nothing.
    turn.replies = run.outcome.texts.value_or(default_texts(request, run.has_video, run.request));
    for (const auto& planned : run.outcome.files.value_or(default_files(request, run.has_video))) {
        turn.files.push_back(make_file(account, conversation, run, planned));
    }
    conversation.turns.push_back(std::move(turn));
    // The turn has been moved from, so its time is read back from the list.
    conversation.updated = conversation.turns.back().at;
    conversation.seen = false;
}

// Picks what a run will do. A queued outcome comes first and is used up; otherwise the first
// matching rule applies and stays for later messages.
Outcome Service::outcome_for(Account& account, const Message& message) {
    Outcome outcome;
    if (!account.outcomes.empty()) {
        outcome = std::move(account.outcomes.front());
        account.outcomes.pop_front();
    } else if (const Rule* rule = rule_for(account.rules, message.text)) {
        outcome = rule->outcome;
    }
    // This also covers a queued outcome without texts: {"run": 1} sets the length while
    // writer_answer() still supplies the words. If it has no answer, texts stays unset and
    // finish() uses the defaults.
    if (!outcome.texts) {
        if (auto answer = writer_answer(message.text)) outcome.texts = {std::move(*answer)};
    }
    return outcome;
}

void Service::charge(Account& account) {
    if (account.quota_step == 0 || !account.quota.pct.is_number()) return;
    // The result is held between 0 and 100: 95 with a step of 10 becomes 100. A step of 0, or a
    // quota that is not a number, was left alone above.
    const double used =
        std::clamp(account.quota.pct.to_number<double>() + account.quota_step, 0.0, 100.0);
    account.quota.pct = std::llround(used);
    account.quota.label = "Đã dùng " + std::to_string(std::llround(used)) + "%";
}

void Service::start_run(Account& account, Conversation& conversation, const Message& message,
                        double now) {
    Run run;
    run.outcome = outcome_for(account, message);
    // This has to be read before the new run is stored, or status() would look at the run being
    // built.
    run.status_before = status(conversation, now);
    // Only the first line is kept. It decides the kind of request and the ratio when the run
    // finishes.
    run.request = first_line(message.text);
    run.has_video = std::any_of(message.uploads.begin(), message.uploads.end(),
                                [](const Upload& u) { return u.kind == "video"; });
    // Sent at 100 with a delay of 3 and a run of 8, it starts at 103 and is due at 111. With
    // never_finish there is no due time, so settle() and decide() both pass the run by and
    // cancel() is what ends it.
    run.start_at = now + run.outcome.delay;
    run.length = run.outcome.run.value_or(account.run_seconds);
    if (!run.outcome.never_finish) run.finish_at = run.start_at + run.length;
    // Approvals are pending from the moment of the send, even when the run starts later. An `at`
    // of "now" becomes the start time in milliseconds, and other values are kept as planned.
    for (const auto& planned : run.outcome.approvals) {
        Approval approval{next_id("ap"), conversation.id, "pending", planned};
        if (approval.details.at == json::value(kRaisedNow))
            approval.details.at = millis(run.start_at);
        account.approvals.push_back(std::move(approval));
    }
    conversation.run = std::move(run);
}

json::object Service::media_of(const FileRef& file) const {
    return {{"path", file.path},
            {"bytes", file.size + file.size_lie},
            {"kind", file.kind},
            {"mime", file.mime}};
}

json::object Service::summary(const Conversation& conversation, double now) const {
    // The last words spoken win, whether the user's text or Muse's last reply. A turn of Muse's
    // that holds only files leaves the preview as it was.
    std::string preview;
    for (const auto& turn : conversation.turns) {
        if (turn.role == "user") preview = turn.text;
        if (!turn.replies.empty()) preview = turn.replies.back();
    }
    return {{"id", conversation.id},
            {"title", conversation.title},
            {"status", status(conversation, now)},
            {"pinned", conversation.pinned},
            {"seen", conversation.seen},
            {"createdAt", millis(conversation.created)},
            {"updatedAt", millis(conversation.updated)},
            {"preview", util::utf8::cut(preview, kPreviewLength)}};
}

// Each call uses up one planned failure and saves the lower count, so a count of 2 fails two calls
// and the third goes through.
std::optional<Refusal> Service::list_fault(Account& account) {
    if (account.list_failures <= 0) return std::nullopt;
    --account.list_failures;
    save();
    return Refusal::with_detail(503, "Muse tạm thời không đọc được danh sách hội thoại");
}

std::optional<Refusal> Service::conversation_fault(Account& account, const std::string& id) {
    Conversation* conversation = find(account, id);
    // An unknown conversation also gives no fault here, so an empty result does not mean that the
    // id exists.
    if (!conversation || conversation->failures <= 0) return std::nullopt;
    --conversation->failures;
    save();
    return Refusal::with_detail(503, "Muse tạm thời không đọc được hội thoại này");
}

json::array Service::threads(Account& account, double now) {
    // Finishing runs changes the update times, so this must come before the sorting below.
    settle(account, now);
    std::vector<const Conversation*> order;
    for (const auto& conversation : account.conversations) {
        // A new conversation reaches the list late; a hidden one not at all.
        if (!conversation.hidden && now >= conversation.created + account.list_lag)
            order.push_back(&conversation);
    }
    // Pinned conversations come first, then the most recently updated. The stable sort leaves ties
    // in the order they were added.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        if (a->pinned != b->pinned) return a->pinned;
        return a->updated > b->updated;
    });
    // The limit is applied after sorting, so it drops the unpinned and least recently updated ones
    // first.
    if (account.list_limit && order.size() > static_cast<std::size_t>(*account.list_limit))
        order.resize(static_cast<std::size_t>(*account.list_limit));
    json::array list;
    for (const auto* conversation : order)
        list.push_back(summary(*conversation, now));
    return list;
}

std::optional<json::object> Service::thread_result(Account& account, const std::string& id,
                                                   double now) {
    settle(account, now);
    const Conversation* conversation = find(account, id);
    if (!conversation) return std::nullopt;
    json::array media;
    json::array texts;
    // Files and replies of all turns are run together in order, without marking which turn they
    // came from. The user's own messages are not among them.
    for (const auto& turn : conversation->turns) {
        for (const auto& file : turn.files)
            media.push_back(media_of(file));
        for (const auto& reply : turn.replies)
            texts.push_back(json::string(reply));
    }
    return json::object{{"id", conversation->id},
                        {"title", conversation->title},
                        {"status", status(*conversation, now)},
                        {"media", media},
                        {"texts", texts}};
}

std::optional<json::object> Service::events(Account& account, const std::string& id,
                                            std::size_t limit, double now) {
    settle(account, now);
    // The read is logged before the lookup, so a request for an unknown conversation shows up in
    // the log as well.
    json::object asked{{"thread", id}};
    asked["limit"] = static_cast<std::int64_t>(limit);
    record(account.name, "history", std::move(asked));
    const Conversation* conversation = find(account, id);
    if (!conversation) return std::nullopt;
    json::array all;
    for (const auto& turn : conversation->turns) {
        const json::value at = millis(turn.at);
        if (turn.role == "user") {
            json::array uploads;
            for (const auto& upload : turn.uploads)
                uploads.push_back(boost::json::value_from(upload));
            all.push_back(json::object{{"id", turn.id},
                                       {"type", "user"},
                                       {"text", turn.text},
                                       {"at", at},
                                       {"attachments", uploads}});
            continue;
        }
        // One turn of Muse's becomes several events with the same id and time, the replies first
        // and then the files.
        for (const auto& reply : turn.replies) {
            all.push_back(
                json::object{{"id", turn.id}, {"type", "text"}, {"text", reply}, {"at", at}});
        }
        for (const auto& file : turn.files) {
            json::object event{{"id", turn.id}, {"type", file.kind}, {"text", ""}, {"at", at}};
            for (auto& [key, value] : media_of(file))
                event[key] = value;
            all.push_back(std::move(event));
        }
    }
    // Keeps the newest events: of 12 with a limit of 10, the first 2 are skipped. The count is of
    // events and not turns, so the cut can fall inside a turn.
    const std::size_t skip = all.size() > limit ? all.size() - limit : 0;
    json::array last(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
    return json::object{{"id", conversation->id}, {"events", last}};
}

SendOutcome Service::send(Account& account, const std::optional<std::string>& thread,
                          Message message, double now) {
    // A run that is due has to finish first, or the conversation would be refused as busy. After
    // this come dropped nonces, planned faults, the size check and the thread check, and only a
    // message that passes them all is stored, starts a run and is charged.
    settle(account, now);
    json::array uploads;
    for (const auto& upload : message.uploads)
        uploads.push_back(boost::json::value_from(upload));
    json::object entry{{"thread", thread ? json::value(*thread) : json::value(nullptr)},
                       {"text", message.text},
                       {"attachments", uploads},
                       {"nonce", message.nonce}};
    entry["load"] = message.page_load;
    // Logs the refused send and builds its result. The entry is moved out, so each use must return
    // at once.
    auto refuse = [&](std::string result, Refusal why) {
        entry["result"] = std::move(result);
        record(account.name, "send", std::move(entry));
        return SendOutcome{{}, std::move(why), Delivery::whole};
    };

    // Nonces of sends whose connection was dropped, kept for each account. The same nonce coming
    // again is dropped again without a log entry or a second message, so tests see one send.
    auto& dropped = dropped_nonces_[account.name];
    // The browser may send a request again on a new connection after a dropped one.
    if (dropped.contains(message.nonce)) return SendOutcome{{}, {}, Delivery::dropped};
    std::string fault;
    // A page whose connection broke fails every send until it is loaded again.
    if (account.page_send_fault && message.page_load <= account.page_fault_load) {
        // A fault set at load 3 fails sends from loads 1 to 3, and load 4 gets through. Faults
        // waiting in send_faults are not used up meanwhile.
        fault = *account.page_send_fault;
    } else if (!account.send_faults.empty()) {
        // Each queued fault is meant for one send. Some refuse the message below, while others let
        // it in and only spoil the answer.
        fault = account.send_faults.front();
        account.send_faults.pop_front();
        save();
    }
    if (fault == "transport") {
        // The message is lost here before it reaches a conversation. With "accepted_drop" further
        // down the connection breaks too, but the message is kept and its run goes on.
        dropped.insert(message.nonce);
        entry["result"] = "transport";
        record(account.name, "send", std::move(entry));
        return SendOutcome{{}, {}, Delivery::dropped};
    }
    if (fault == "send_failed")
        return refuse("send_failed", Refusal::with_detail(503, "Muse tạm thời không nhận tin"));
    if (fault == "rejected") {
        return refuse("rejected", refusal(400, "rejected", "policy", "ContentRefused"));
    }
    if (fault == "expired") {
        // The account itself is marked as expired and saved, so the state outlasts this one send.
        account.login = "expired";
        save();
        return refuse("expired", Refusal::with_detail(401, "Phiên đăng nhập đã hết"));
    }
    if (message.body_bytes > kMessageLimit) {
        return refuse("too_large", refusal(413, "too_large", "payload", "PayloadTooLarge"));
    }
    Conversation* conversation = nullptr;
    if (thread) {
        conversation = find(account, *thread);
        if (!conversation)
            return refuse("not_found", refusal(404, "not_found", "thread", "ThreadNotFound"));
        // A run counts as busy from the send on, including its delay and any wait for an approval.
        if (conversation->run) return refuse("busy", refusal(409, "busy", "thread", "ThreadBusy"));
    } else {
        Conversation fresh;
        fresh.id = dashed_uuid();
        fresh.title = title_of(message.text);
        fresh.created = now;
        account.conversations.push_back(std::move(fresh));
        // The pointer is taken after the push, from the stored conversation, because the local one
        // has been moved away.
        conversation = &account.conversations.back();
    }
    Turn turn;
    turn.id = next_id("msg");
    turn.role = "user";
    turn.at = now;
    turn.text = message.text;
    turn.uploads = message.uploads;
    conversation->turns.push_back(std::move(turn));
    conversation->updated = now;
    start_run(account, *conversation, message, now);

    // Only accepted messages use quota; the refusals above return before this.
    charge(account);

    // For a new conversation this replaces the null thread, so the log names where the message
    // went.
    entry["thread"] = conversation->id;
    entry["result"] = "ok";
    // The message was accepted, so the result stays "ok", and the fault in the answer is noted
    // separately.
    if (fault.starts_with("accepted_")) entry["answer"] = fault;
    record(account.name, "send", std::move(entry));
    save();
    json::object accepted{{"ok", true}};
    // With "no_id" the answer says ok but leaves out the id, and the client has to find the new
    // conversation some other way.
    if (fault != "no_id") accepted["id"] = conversation->id;
    if (fault == "accepted_drop") dropped.insert(message.nonce);
    const Delivery delivery = fault == "accepted_drop"    ? Delivery::dropped
                              : fault == "accepted_cut"   ? Delivery::cut
                              : fault == "accepted_empty" ? Delivery::empty
                                                          : Delivery::whole;
    return SendOutcome{std::move(accepted), {}, delivery};
}

// Only a title, pinned and seen can be changed, each with a value of the right type; anything else
// throws. A title is stripped first and may not end up empty. An unknown id gives false.
bool Service::patch(Account& account, const std::string& id, const json::object& changes) {
    Conversation* conversation = find(account, id);
    if (!conversation) return false;
    for (const auto& [key, value] : changes) {
        if (key == "title" && value.is_string()) {
            const std::string title = util::utf8::strip(value.get_string());
            if (title.empty()) throw ValidationError("Tên hội thoại trống");
            conversation->title = title;
        } else if (key == "pinned" && value.is_bool()) {
            conversation->pinned = value.get_bool();
        } else if (key == "seen" && value.is_bool()) {
            conversation->seen = value.get_bool();
        } else {
            throw ValidationError("Không đổi được \"" + std::string(key) + "\" của hội thoại");
        }
    }
    record(account.name, "patch", {{"thread", id}, {"changes", changes}});
    save();
    return true;
}

bool Service::remove(Account& account, const std::string& id) {
    const auto before = account.conversations.size();
    std::erase_if(account.conversations, [&](const auto& c) { return c.id == id; });
    if (account.conversations.size() == before) return false;
    // The conversation's approvals go with it, or approvals() would go on listing requests for a
    // thread that no longer exists.
    std::erase_if(account.approvals, [&](const auto& a) { return a.thread == id; });
    record(account.name, "delete", {{"thread", id}});
    save();
    return true;
}

bool Service::cancel(Account& account, const std::string& id, double now) {
    // A run that is already due gets its normal answer here and is not stopped. Cancelling an idle
    // conversation still returns true and is logged with running false; only an unknown id gives
    // false.
    settle(account, now);
    Conversation* conversation = find(account, id);
    if (!conversation) return false;
    const bool running = conversation->run.has_value();
    record(account.name, "cancel", {{"thread", id}, {"running", running}});
    if (running) {
        halt(account, *conversation, now, "Đã dừng theo yêu cầu.");
        save();
    }
    return true;
}

void Service::halt(Account& account, Conversation& conversation, double now, std::string reply) {
    conversation.run.reset();
    // Approvals hold a thread and not a particular run, so one left pending would also block the
    // next run in this conversation.
    for (auto& approval : account.approvals) {
        if (approval.thread == conversation.id && approval.state == "pending")
            approval.state = "withdrawn";
    }
    Turn stopped;
    stopped.id = next_id("msg");
    stopped.role = "assistant";
    stopped.at = now;
    stopped.replies = {std::move(reply)};
    conversation.turns.push_back(std::move(stopped));
    conversation.updated = now;
}

std::optional<json::array> Service::delete_turn(Account& account, const std::string& turn_id) {
    // Only the turn id is known, so all conversations are searched for it. Nothing found gives an
    // empty optional.
    for (auto& conversation : account.conversations) {
        auto& turns = conversation.turns;
        const auto first = std::find_if(turns.begin(), turns.end(),
                                        [&](const Turn& t) { return t.id == turn_id; });
        if (first == turns.end()) continue;
        // A user's turn goes together with Muse's answers to it.
        auto last = std::next(first);
        // With turns u1, a1, a2, u2, deleting u1 takes u1, a1 and a2, while deleting a1 takes a1
        // alone.
        if (first->role == "user") {
            while (last != turns.end() && last->role != "user")
                ++last;
        }
        // The ids are collected before erase(), which makes both iterators invalid.
        json::array deleted;
        for (auto turn = first; turn != last; ++turn)
            deleted.push_back(json::string(turn->id));
        turns.erase(first, last);
        record(account.name, "delete_turn", {{"turn", turn_id}, {"deleted", deleted}});
        save();
        return deleted;
    }
    return std::nullopt;
}

// --- approval requests ---

json::array Service::approvals(Account& account, double now) {
    settle(account, now);
    json::array pending;
    for (const auto& approval : account.approvals) {
        // Decided and withdrawn requests stay in the account but are not listed. The time is only
        // reported: a request whose `at` lies ahead is listed already.
        if (approval.state != "pending") continue;
        pending.push_back(json::object{{"id", approval.id},
                                       {"at", approval.details.at},
                                       {"options", approval.details.options},
                                       {"rev", approval.details.rev},
                                       {"label", approval.details.label},
                                       {"thread", approval.thread}});
    }
    return pending;
}

std::optional<Refusal> Service::decide(Account& account, const std::string& id,
                                       const std::string& decision, const json::value& rev,
                                       double now) {
    const auto approval = std::find_if(account.approvals.begin(), account.approvals.end(),
                                       [&](const auto& a) { return a.id == id; });
    // A request that was already decided or withdrawn looks the same as an unknown one. Neither
    // attempt is logged, unlike the refusals below.
    if (approval == account.approvals.end() || approval->state != "pending") {
        return Refusal::with_detail(404, "Không có yêu cầu phê duyệt này");
    }
    json::object entry{{"approval", id}, {"decision", decision}, {"rev", rev}};
    auto refuse = [&](std::string result, Refusal why) {
        entry["result"] = std::move(result);
        record(account.name, "decide", std::move(entry));
        return std::optional<Refusal>(std::move(why));
    };
    // The refusals from here on leave the request pending, so the caller can decide again and the
    // run stays held meanwhile.
    if (decision != "deny" && decision != "approve") {
        return refuse("bad_decision", Refusal::with_detail(400, "Quyết định không hợp lệ"));
    }
    if (account.decide_failures > 0) {
        --account.decide_failures;
        save();
        return refuse("failed", Refusal::with_detail(500, "Muse lỗi khi ghi quyết định"));
    }
    // The revision must equal the request's own as a JSON value, type included: the string "1"
    // does not match the number 1.
    if (rev != approval->details.rev)
        return refuse("stale", Refusal::with_detail(409, "Yêu cầu đã đổi phiên bản"));
    approval->state = decision == "deny" ? "denied" : "approved";
    entry["result"] = "ok";
    record(account.name, "decide", std::move(entry));
    // The run goes on from here.
    Conversation* conversation = find(account, approval->thread);
    // Denying frees the run just as approving does, but only once no other request on the thread
    // is pending. A run of length 8 due at 110 and freed at 120 is now due at 128; freed at 100 it
    // keeps 110, since 108 would be earlier.
    if (conversation && conversation->run && conversation->run->finish_at &&
        !waiting_for_approval(account, approval->thread)) {
        auto& run = *conversation->run;
        run.finish_at = std::max(*run.finish_at, now + run.length);
    }
    save();
    return std::nullopt;
}

json::array Service::add_approvals(const std::string& name, const std::string& thread,
                                   std::vector<PlannedApproval> approvals, double now) {
    Account& target = account(name);
    // Checked before anything is added, so an unknown thread leaves the account as it was.
    if (!find(target, thread)) throw ValidationError("Không có hội thoại " + thread);
    json::array ids;
    for (auto& planned : approvals) {
        Approval approval{next_id("ap"), thread, "pending", std::move(planned)};
        // Here "now" is the time of this call, while for approvals planned with an outcome it is
        // the start of the run.
        if (approval.details.at == json::value(kRaisedNow)) approval.details.at = millis(now);
        // The id is copied out before the approval is moved into the account.
        ids.push_back(json::string(approval.id));
        target.approvals.push_back(std::move(approval));
    }
    save();
    return ids;
}

}  // namespace corvane::musesim
