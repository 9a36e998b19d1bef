// Continuing Muse conversations from pasted links, each on the account that holds it.
#include "api/link_routes.hpp"

#include "api/conversations.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "engine/muse/address.hpp"
#include "util/utf8.hpp"
#include "worker/kinds.hpp"
#include "worker/ref_budget.hpp"

#include <boost/json/array.hpp>

#include <map>
#include <set>

namespace corvane::api {

struct LinksIn {
    Required<std::vector<std::string>> urls;
    std::string account_id;  // empty: every usable account
};
// Boost.Describe sees only the members listed here: a field added to the struct but not to this
// list stays invisible to code that goes through the description.
BOOST_DESCRIBE_STRUCT(LinksIn, (), (urls, account_id))

struct ContinueLinkIn {
    // Optional, like `url`: a request may fill either or both, and is refused only when the two
    // together yield no conversation id.
    std::vector<std::string> urls;
    std::string url;  // one more link, after `urls`
    std::string account_id;
    Required<std::string> prompt;
    Required<std::string> project_id;
    std::string kind = "video";
    std::string ratio = "9:16";
    std::vector<std::string> refs;
    bool run = true;
};
BOOST_DESCRIBE_STRUCT(ContinueLinkIn, (),
                      (urls, url, account_id, prompt, project_id, kind, ratio, refs, run))

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

struct Links {
    std::vector<std::string> ids;  // each once, in the order of first appearance
    std::int64_t bad = 0;          // non-empty links without an id
};

// Strips each link, skips blank ones and collects the ids. With a blank, a link to A, the same
// link again and a text without an id, the result is ids = [A] and bad = 1: the repeat is dropped
// without counting as bad.
Links read_links(const std::vector<std::string>& urls) {
    Links links;
    for (const auto& url : urls) {
        const auto link = util::utf8::strip(url);
        if (link.empty()) continue;
        const auto id = conversation_id_in(link);
        if (!id) {
            ++links.bad;
        } else if (std::find(links.ids.begin(), links.ids.end(), *id) == links.ids.end()) {
            links.ids.push_back(*id);
        }
    }
    // Bad links alone end the request, while bad links beside a good one are only counted. Callers
    // can therefore rely on at least one id.
    if (links.ids.empty()) {
        throw HttpError(400, "Link hội thoại không hợp lệ (cần dạng " + engine::muse::muse_host() +
                                 "/thread/…)");
    }
    return links;
}

// An empty id passes, since it means that no account was chosen; only an id that is given but
// absent from the table is answered 404.
void require_account(const std::string& account_id) {
    if (!account_id.empty() && !db::one("SELECT id FROM accounts WHERE id=?", {account_id})) {
        throw HttpError(404, "Không có tài khoản này");
    }
}

// The accounts that hold the conversations, searched as the request says.
asio::awaitable<std::map<std::string, db::Row>> owners(worker::Runner& runner, const Links& links,
                                                       const std::string& account_id) {
    // Named before the wait: g++ 12 mishandles temporaries in an expression holding one.
    // See docs/DEVELOPING.md, coroutine pitfalls.
    std::optional<std::string> only;
    // Left unset, not set to an empty string, when the request names no account.
    if (!account_id.empty()) only = account_id;
    auto found = co_await runner.owners_of(links.ids, only);
    // Only a search that finds nothing is an error. When some of the conversations have an owner
    // the request goes on, and missing() reports the others.
    if (found.empty()) {
        throw HttpError(
            400,
            "Không link nào thuộc " +
                std::string(account_id.empty() ? "tài khoản nào trong app" : "tài khoản đã chọn") +
                ". Link chỉ chạy với đúng tài khoản chứa hội thoại đó — hãy kiểm tra lại link "
                "và tài khoản.");
    }
    co_return found;
}

json::array missing(const Links& links, const std::map<std::string, db::Row>& found) {
    json::array out;
    for (const auto& id : links.ids) {
        // Cut to the first 8 characters, the same short form the activity log line of
        // continue_link uses; a shorter id is kept whole.
        if (!found.contains(id)) out.emplace_back(id.substr(0, 8));
    }
    return out;
}

// Looks up the owners and reports them without adding a task. The list follows the order of the
// pasted links, because it walks `links.ids` and not the map, which is sorted by id.
asio::awaitable<Response> links_check(worker::Runner& runner, Request& request) {
    const auto c = read_body<LinksIn>(request);
    const auto links = read_links(*c.urls);
    require_account(c.account_id);
    const auto found = co_await owners(runner, links, c.account_id);
    json::array convs;
    for (const auto& id : links.ids) {
        const auto owner = found.find(id);
        if (owner == found.end()) continue;
        convs.push_back(json::object{{"session", id},
                                     {"account_id", owner->second.text("id")},
                                     {"account", owner->second.text("name")}});
    }
    co_return json_reply(
        ok({{"convs", std::move(convs)}, {"missing", missing(links, found)}, {"bad", links.bad}}));
}

// Adds one continuation task for each conversation that has an owner, all with the same prompt,
// ratio and references. The checks and the search for owners come before the loop, so a request
// refused by one of them has added nothing.
asio::awaitable<Response> continue_link(worker::TaskService& service, worker::Runner& runner,
                                        Request& request) {
    const auto c = read_body<ContinueLinkIn>(request);
    auto urls = c.urls;
    // Goes through the same reading as the others, so a link already in `urls` adds no second
    // task: urls [A, B] with url A gives A, B.
    if (!c.url.empty()) urls.push_back(c.url);
    const auto links = read_links(urls);
    const std::string prompt = util::utf8::strip(*c.prompt);
    if (prompt.empty()) throw HttpError(400, "Chưa có prompt nào");
    if (!db::one("SELECT id FROM projects WHERE id=?", {*c.project_id})) {
        throw HttpError(404, "Không có dự án");
    }
    require_account(c.account_id);
    const auto found = co_await owners(runner, links, c.account_id);
    // An unknown kind is not refused but replaced by "video".
    const std::string kind = worker::is_kind(c.kind) ? c.kind : "video";
    // One entry is enough for any number of links, since every task gets this same prompt and
    // these same references.
    worker::check_ref_size({{"#1", prompt, worker::_path_refs(c.refs)}});
    json::array added;
    std::set<std::string> names;
    // Walks the ids and not the map, so tasks are added in the order in which the links were
    // pasted.
    for (const auto& id : links.ids) {
        const auto owner = found.find(id);
        if (owner == found.end()) continue;
        const auto& name = owner->second.text("name");
        const auto seq = service
                             ._add_cont_task(*c.project_id, kind, prompt, c.ratio, c.refs,
                                             owner->second.text("id"), id, std::nullopt, c.run)
                             .second;
        added.emplace_back(seq);
        // A set, so an account holding several of the conversations is named once in the answer,
        // and the names come out sorted.
        names.insert(name);
        db::log("Đã thêm tác vụ #" + std::to_string(seq) + " tiếp tục hội thoại " +
                id.substr(0, 8) + " (link) trên " + name);
    }
    // Taken before the reply is built, because `added` is moved into it there and its size could
    // no longer be relied on.
    const auto n = added.size();
    // With three distinct conversations of which two have an owner, `added` holds two task
    // numbers, n is 2 and `missing` holds one short id.
    co_return json_reply(ok({{"added", std::move(added)},
                             {"n", n},
                             {"missing", missing(links, found)},
                             {"bad", links.bad},
                             {"accounts", json::array(names.begin(), names.end())}}));
}

}  // namespace

// The handlers keep references to `service` and `runner`, so both must outlive the router. They
// are loop handlers because they are coroutines that wait for the runner's search.
void add_link_routes(Router& router, worker::TaskService& service, worker::Runner& runner) {
    router.add("POST", "/api/links/check",
               LoopHandler([&runner](Request& request) { return links_check(runner, request); }));
    router.add("POST", "/api/continue-link", LoopHandler([&service, &runner](Request& request) {
                   return continue_link(service, runner, request);
               }));
}

}  // namespace corvane::api
