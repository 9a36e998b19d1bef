/*
 * Checks a writing request, picks the account and then takes one of two paths. A prompt list or
 * script is awaited in place, parsed, normalized, logged and merged into the answer. A film is
 * handed to a background job whose id is returned at once, and its state is read later by that id.
 * Refusals leave as HTTP errors.
 */
#include "writer/writer.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "util/utf8.hpp"
#include "writer/job_texts.hpp"
#include "writer/normalize.hpp"
#include "writer/reply_parser.hpp"
#include "writer/request_texts.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace corvane::writer {
namespace {

namespace json = boost::json;

// The written result, or the refusal that names the conversation.
Written written_or_refusal(const Chat& chat, const std::string& mode) {
    try {
        // Parsing and normalizing share one handler, so a FormatError from either becomes a 400
        // carrying the session id; other exceptions pass through unchanged.
        return normalize(parse_reply(chat.reply), mode);
    } catch (const FormatError& refused) {
        throw api::HttpError(400, generate_refusal(refused.what(), chat.session_id));
    }
}

json::object generate_reply(const Chat& chat, const std::string& acc, const Written& result) {
    json::object out =
        api::ok({{"session_id", json::string(chat.session_id)}, {"account_id", json::string(acc)}});
    const json::object members =
        std::visit([](const auto& record) { return record.to_json(); }, result);
    for (const auto& member : members)
        out[member.key()] = member.value();
    return out;
}

void require_idea(const std::string& idea, const char* refusal) {
    if (util::utf8::strip(idea).empty()) throw api::HttpError(400, refusal);
}

}  // namespace

Ask ask_with(const AccountAsk& ask, const std::string& acc) {
    // Both are captured by copy, so the returned function stays usable after the caller's
    // variables are gone.
    return [ask, acc](std::string text, std::string title) {
        return ask(acc, std::move(text), std::move(title));
    };
}

std::string _pick_account(const std::string& account_id) {
    if (!account_id.empty()) return account_id;
    auto row = db::one("SELECT id FROM accounts WHERE enabled=1 AND status='ok' ORDER BY seq");
    // Runs only when no enabled account has status 'ok'; a disabled account is not chosen by
    // either query.
    if (!row) row = db::one("SELECT id FROM accounts WHERE enabled=1 ORDER BY seq");
    if (!row) {
        throw api::HttpError(400,
                             "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
    }
    return row->text("id");
}

boost::asio::awaitable<json::object> Writer::generate(WriteIn in) {
    // The idea must be set, since it is dereferenced unchecked. Blank ideas are refused before an
    // account is looked up or anything is sent.
    require_idea(*in.idea, "Nhập ý tưởng hoặc sản phẩm trước");
    const std::string acc = _pick_account(in.account_id);
    // Named before the wait. See docs/DEVELOPING.md, coroutine pitfalls.
    auto asking = ask_(acc, build_request(in), std::string());
    const Chat chat = co_await std::move(asking);
    const Written result = written_or_refusal(chat, in.mode);
    // Reached only with a usable result; a refused reply throws above and writes no log entry
    // here.
    db::log(generate_done_log(result));
    co_return generate_reply(chat, acc, result);
}

json::object Writer::film(boost::asio::any_io_executor loop, FilmIn f) {
    require_idea(*f.idea, "Nhập ý tưởng phim trước");
    std::string acc = _pick_account(f.account_id);
    // Must come before the start call: it copies `acc`, which is moved away there.
    Ask ask = ask_with(ask_, acc);
    const std::string jid =
        jobs_.start(std::move(loop), std::move(f), std::move(acc), std::move(ask));
    return api::ok({{"job", json::string(jid)}});
}

json::object Writer::film_status(const std::string& jid) const {
    const auto job = jobs_.find(jid);
    if (!job) throw api::HttpError(404, "Không tìm thấy phiên viết phim (app vừa khởi động lại?)");
    return job->to_json();
}

}  // namespace corvane::writer
