/*
 * Serves an account's conversations by running JavaScript expressions on its Muse page. Most
 * handlers read their record, quote the caller's text with _q, await MediaBrowser::_js and shape
 * the returned JSON into a reply; open_chrome instead hands the runner an address. Nothing is
 * stored here. The one shared state read is the browser's last-send time, which history uses to
 * decide whether approval requests are denied.
 */
#include "allmedia/conversation_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "engine/muse/address.hpp"
#include "engine/muse/error_text.hpp"
#include "engine/muse/page_values.hpp"
#include "util/async.hpp"
#include "util/utf8.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <stdexcept>

namespace corvane::allmedia {

struct AccountQuery {
    api::Required<std::string> account_id;
};
BOOST_DESCRIBE_STRUCT(AccountQuery, (), (account_id))

struct HistoryQuery {
    api::Required<std::string> account_id;
    api::Required<std::string> session_id;
    std::int64_t limit = 200;
};
BOOST_DESCRIBE_STRUCT(HistoryQuery, (), (account_id, session_id, limit))

struct SessionOp {
    api::Required<std::string> account_id;
    api::Required<std::string> session_id;
    api::Required<std::string> op;
    // Matters to "rename" alone, which session_op refuses when nothing is left of the title after
    // trimming.
    std::string title;
};
BOOST_DESCRIBE_STRUCT(SessionOp, (), (account_id, session_id, op, title))

struct TurnIn {
    api::Required<std::string> account_id;
    api::Required<std::string> message_id;
};
BOOST_DESCRIBE_STRUCT(TurnIn, (), (account_id, message_id))

struct OpenIn {
    api::Required<std::string> account_id;
    // Left empty, it opens the start page of Muse instead of a conversation.
    std::string session_id;
};
BOOST_DESCRIBE_STRUCT(OpenIn, (), (account_id, session_id))

namespace {

constexpr std::int64_t kLeastLimit = 20;
constexpr std::int64_t kMostLimit = 500;
// Seconds. The short session list gets half the default page call limit of 60.
constexpr double kListLimit = 30;
constexpr double kOpLimit = 40;
constexpr std::size_t kTitleLength = 120;

// The status the conversation list gives the conversation: that of the first entry with its
// id, else "". A list that is not one of objects with `id` is a page gone wrong.
std::string status_in(const json::value& list, const std::string& session_id) {
    // as_array, as_object and at throw on a wrong shape, and that ends the request. An entry whose
    // id is merely not a string is passed over.
    for (const auto& entry : list.as_array()) {
        const auto& id = entry.as_object().at("id");
        if (!id.is_string() || id.get_string() != session_id) continue;
        const auto& status = entry.as_object().at("status");
        // A null or otherwise non-string status reads as "", the same as a conversation not found,
        // so history never takes it for running.
        return status.is_string() ? std::string(status.get_string()) : "";
    }
    return "";
}

// Copies the record and sets `status` on the copy, replacing a `status` the page may have put
// there. Anything but an object is refused, as there would be nowhere to put the key.
json::object with_status(const json::value& record, const std::string& status) {
    if (!record.is_object()) throw std::runtime_error("Muse trả lịch sử không đúng dạng");
    json::object out = record.get_object();
    out["status"] = status;
    return out;
}

// The list goes out in whatever shape the page gave it; status_in is the one that insists on an
// array of objects.
json::object sessions_reply(json::value list) {
    return {{"sessions", std::move(list)}};
}

// The answer must already be known to be an object, because get_object does not check; delete_turn
// calls turn_deleted first for that. A missing or null `deleted` goes out as an empty array.
json::object deleted_reply(const json::value& answer) {
    const auto* deleted = answer.get_object().if_contains("deleted");
    return api::ok({{"deleted", deleted && !deleted->is_null() ? *deleted : json::array()}});
}

// Success needs an object whose `ok` is truthy: a bare true, a null or an object without `ok` all
// count as not deleted.
bool turn_deleted(const json::value& answer) {
    if (!engine::muse::truthy(answer) || !answer.is_object()) return false;
    const auto* ok = answer.get_object().if_contains("ok");
    return ok && engine::muse::truthy(*ok);
}

}  // namespace

// For example 5 becomes 20, 200 stays and 1000 becomes 500.
std::int64_t bounded_limit(std::int64_t limit) {
    return std::clamp(limit, kLeastLimit, kMostLimit);
}

// The operation is compared with fixed names and never copied into the expression. The id and
// title go in through _q as quoted JSON strings, so a quote in them cannot end the literal:
// renaming a1 to He"y gives window.__cv.renameSession("a1", "He\"y").
std::string session_op_expression(const std::string& op, const std::string& session_id,
                                  const std::string& title) {
    const std::string id = _q(session_id);
    if (op == "rename") return "window.__cv.renameSession(" + id + ", " + _q(title) + ")";
    if (op == "delete") return "window.__cv.deleteSession(" + id + ")";
    if (op == "pin") return "window.__cv.pinSession(" + id + ", true)";
    if (op == "unpin") return "window.__cv.pinSession(" + id + ", false)";
    if (op == "seen") return "window.__cv.markSeen(" + id + ")";
    if (op == "cancel") return "window.__cv.cancel(" + id + ")";
    return "";
}

// "/" and "?" are not in pchars, so the id a/b?c ends up as /thread/a%2Fb%3Fc and stays one
// segment.
std::string thread_address(const std::string& session_id) {
    if (session_id.empty()) return engine::muse::MUSE_BASE() + "/";
    return engine::muse::MUSE_BASE() + "/thread/" +
           boost::urls::encode(session_id, boost::urls::pchars);
}

asio::awaitable<api::Response> sessions(MediaBrowser& browser, api::Request& request) {
    const auto query = api::read_query<AccountQuery>(request);
    json::value list = co_await browser._js(*query.account_id, "window.__cv.sessionsFull()");
    co_return api::json_reply(sessions_reply(std::move(list)));
}

asio::awaitable<api::Response> history(MediaBrowser& browser, api::Request& request) {
    const auto query = api::read_query<HistoryQuery>(request);
    const std::string& account_id = *query.account_id;
    // Held for deny_approvals below. The _js calls fetch the page again themselves, but normally
    // find it prepared by this call.
    const auto page = co_await browser._client(account_id);
    const std::string expression = "window.__cv.history(" + _q(*query.session_id) + ", " +
                                   std::to_string(bounded_limit(query.limit)) + ")";
    const json::value record = co_await browser._js(account_id, expression);
    const json::value list = co_await browser._js(account_id, "window.__cv.sessions()", kListLimit);
    const std::string status = status_in(list, *query.session_id);
    // find rather than [], so that asking for history does not add an entry for an account that
    // has sent nothing.
    const auto sent = browser._last_send().find(account_id);
    // Approvals are denied only while this conversation runs and a send from here is on record; a
    // time of 0 counts as none. With the last send at 1000000 ms, the call gets 995000.
    if (status == "running" && sent != browser._last_send().end() && sent->second != 0) {
        co_await page->deny_approvals(sent->second - APPROVAL_LEAD_MS);
    }
    co_return api::json_reply(with_status(record, status));
}

asio::awaitable<api::Response> session_op(MediaBrowser& browser, api::Request& request) {
    const auto in = api::read_body<SessionOp>(request);
    // Trimmed before it is cut, so leading blanks do not use up the length, and a title of blanks
    // alone becomes empty.
    const std::string title = util::utf8::cut(util::utf8::strip(in.title), kTitleLength);
    const std::string expression = session_op_expression(*in.op, *in.session_id, title);
    // Both refusals come before the page call, so a bad request never prepares a page.
    if (expression.empty()) throw api::HttpError(400, "Thao tác không hợp lệ");
    if (*in.op == "rename" && title.empty()) throw api::HttpError(400, "Chưa nhập tên mới");
    // The page's answer is dropped: here only a call that fails is an error.
    co_await browser._js(*in.account_id, expression, kOpLimit);
    co_return api::json_reply(api::ok());
}

asio::awaitable<api::Response> delete_turn(MediaBrowser& browser, api::Request& request) {
    const auto in = api::read_body<TurnIn>(request);
    const std::string expression = "window.__cv.deleteTurn(" + _q(*in.message_id) + ")";
    const json::value answer = co_await browser._js(*in.account_id, expression, kOpLimit);
    // The call itself can succeed while Muse declines the deletion, so the answer is checked as
    // well.
    if (!turn_deleted(answer)) throw api::HttpError(400, "Muse không xoá được lượt chat này");
    co_return api::json_reply(deleted_reply(answer));
}

asio::awaitable<api::Response> open_chrome(MediaBrowser& browser, api::Request& request) {
    const auto in = api::read_body<OpenIn>(request);
    std::string address = thread_address(in.session_id);
    // failure_of hands the exception back as a value, which lets it leave as a 400 with readable
    // text.
    const auto failure =
        co_await util::failure_of(browser.runner().open_thread(*in.account_id, std::move(address)));
    if (failure) {
        throw api::HttpError(400, "Không mở được Chrome: " + engine::muse::error_text(failure));
    }
    co_return api::json_reply(api::ok());
}

}  // namespace corvane::allmedia
