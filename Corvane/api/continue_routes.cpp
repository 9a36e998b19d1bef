// Continuing a task's Muse conversation with a new prompt, and opening the conversation in
// the browser of the account that holds it.
#include "api/continue_routes.hpp"

#include "api/conversations.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "util/errors.hpp"
#include "util/utf8.hpp"
#include "worker/kinds.hpp"
#include "worker/ref_budget.hpp"

namespace corvane::api {

// Body of the continue route. A `run` that is left at its default goes to the service as true.
struct ContinueIn {
    Required<std::string> prompt;
    std::optional<std::string> kind;  // one of KINDS, else the parent task's kind
    std::vector<std::string> refs;
    bool run = true;
};
BOOST_DESCRIBE_STRUCT(ContinueIn, (), (prompt, kind, refs, run))

namespace {

namespace json = boost::json;

// Loads the whole row, with the id bound as a parameter rather than put into the SQL text. Both
// routes begin here, so an unknown id ends as a 404 before anything else is checked.
db::Row task_of(const std::string& tid) {
    auto row = db::one("SELECT * FROM tasks WHERE id=?", {tid});
    if (!row) throw HttpError(404, "Không có tác vụ");
    return std::move(*row);
}

json::object task_continue(worker::TaskService& service, const std::string& tid,
                           const ContinueIn& c) {
    const auto parent = task_of(tid);
    // The conversation a task continued takes precedence over the one in session_id, so a chain of
    // continuations stays in one thread.
    std::string conversation = parent.text_or_empty("cont_session");
    if (conversation.empty()) conversation = parent.text_or_empty("session_id");
    const std::string account = parent.text_or_empty("account_id");
    // All three are needed: a Muse task, a conversation to add to and the account that holds it.
    // From here on both strings are known to be non-empty.
    if (parent.text("origin") != "muse" || conversation.empty() || account.empty()) {
        throw HttpError(400, "Tác vụ này chưa có hội thoại trên Muse để tiếp tục");
    }
    // A task row can still name an account whose own row is gone.
    if (!db::one("SELECT id FROM accounts WHERE id=?", {account})) {
        throw HttpError(400, "Tài khoản tạo hội thoại này đã bị xoá");
    }
    // Stripped before the test, so a prompt of nothing but white space is refused as well.
    const std::string prompt = util::utf8::strip(*c.prompt);
    if (prompt.empty()) throw HttpError(400, "Chưa có prompt nào");
    // An unknown kind is not an error: it falls back to the parent's kind, just like a missing
    // one.
    const std::string kind = c.kind && worker::is_kind(*c.kind) ? *c.kind : parent.text("kind");
    // Comes before the task is added, so an exception here leaves no task behind. The result is
    // not used, so throwing is the only way this check can stop the request.
    worker::check_ref_size({{"#1", prompt, worker::_path_refs(c.refs)}});
    const auto parent_seq = parent.integer("seq");
    // Project, ratio, account and conversation come from the parent; only the prompt, kind, refs
    // and run flag can differ.
    const auto [id, seq] =
        service._add_cont_task(parent.text("project_id"), kind, prompt, parent.text("ratio"),
                               c.refs, account, conversation, parent_seq, c.run);
    db::log("Đã thêm tác vụ #" + std::to_string(seq) + " tiếp tục hội thoại của #" +
            std::to_string(parent_seq));
    return ok({{"id", json::string(id)}, {"seq", seq}});
}

// The conversation a task last used, and the account that holds it.
std::pair<std::string, std::string> conversation_of(const db::Row& task) {
    // The first non-empty column wins and is paired with account_id. Only when both are empty does
    // last_session count, with last_account as its owner, or account_id if that is empty:
    // last_session "s" with no last_account and account_id "a" gives ("s", "a").
    for (const char* column : {"cont_session", "session_id"}) {
        const auto conversation = task.text_or_empty(column);
        if (!conversation.empty()) return {conversation, task.text_or_empty("account_id")};
    }
    std::string owner = task.text_or_empty("last_account");
    if (owner.empty()) owner = task.text_or_empty("account_id");
    return {task.text_or_empty("last_session"), owner};
}

// A coroutine that takes references: the runner and the request must stay alive until it finishes,
// across the wait for the browser.
boost::asio::awaitable<Response> task_open_chat(worker::Runner& runner, Request& request) {
    const auto task = task_of(request.param("tid"));
    const auto [conversation, owner] = conversation_of(task);
    if (task.text("origin") != "muse" || conversation.empty()) {
        throw HttpError(400, "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại");
    }
    if (owner.empty()) throw HttpError(400, "Không rõ tài khoản đã tạo hội thoại này");
    // Carries the message out of the catch block, so a malformed id and a browser that fails to
    // open both end in the same 400 reply with one prefix.
    std::optional<std::string> failure;
    try {
        // Only a well-formed id becomes part of an address.
        if (!is_conversation_id(conversation)) throw Error("Mã hội thoại không hợp lệ");
        // Named before the wait: g++ 12 mishandles temporaries in an expression holding one.
        // See docs/DEVELOPING.md, coroutine pitfalls.
        const std::string url = conversation_url(conversation);
        co_await runner.open_thread(owner, url);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) throw HttpError(400, "Không mở được hội thoại: " + *failure);
    co_return json_reply(ok());
}

}  // namespace

void add_continue_routes(Router& router, worker::TaskService& service, worker::Runner& runner) {
    // The handlers keep references to the service and the runner, so both must outlive the router.
    router.add("POST", "/api/tasks/{tid}/continue", PlainHandler([&service](Request& request) {
                   return json_reply(task_continue(service, request.param("tid"),
                                                   read_body<ContinueIn>(request)));
               }));
    // Registered as a loop handler because it returns an awaitable; the continue route returns its
    // finished reply directly.
    router.add("POST", "/api/tasks/{tid}/open-chat", LoopHandler([&runner](Request& request) {
                   return task_open_chat(runner, request);
               }));
}

}  // namespace corvane::api
