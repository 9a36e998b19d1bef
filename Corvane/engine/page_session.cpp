#include "engine/chrome.hpp"
#include "util/async.hpp"

#include <unordered_map>

namespace corvane::engine::chrome {
namespace {

constexpr double kFocusReplyLimit = 10;
constexpr double kNewTabLimit = 3;
// A wrong password makes the proxy challenge the same request again and again; after this
// many answers the request is given up.
constexpr int kProxyChallengesPerRequest = 3;

using Targets = std::vector<const json::object*>;

// Pages that may become the working tab, in list order.
Targets qualifying(const json::value& targets) {
    Targets found;
    for (const auto& entry : targets.as_array()) {
        const auto& target = entry.as_object();
        const auto* type = target.if_contains("type");
        const auto* id = target.if_contains("id");
        const std::string id_text = id && id->is_string() ? std::string(id->get_string()) : "";
        if (type && type->is_string() && type->get_string() == "page" &&
            !USER_TABS.contains(id_text)) {
            found.push_back(&target);
        }
    }
    return found;
}

std::string_view text_of(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

const json::object* choose(const Targets& targets, std::string_view url_hint) {
    for (const auto* target : targets) {
        if (text_of(*target, "url").find(url_hint) != std::string_view::npos) return target;
    }
    return targets.empty() ? nullptr : targets.front();
}

// What one session's proxy log-in handlers share: the credentials as they were when the
// session was set up, and how often each request has been challenged.
struct ProxyLogin {
    std::weak_ptr<cdp::CDPSession> session;
    std::string username;
    std::string password;
    std::unordered_map<std::string, int> challenges;
};

json::object challenge_response(ProxyLogin& login, const json::object& event,
                                const std::string& request_id) {
    const auto* challenge = event.if_contains("authChallenge");
    const bool from_proxy = challenge && challenge->is_object() &&
                            text_of(challenge->get_object(), "source") == "Proxy";
    // An origin server's challenge is the browser's business; it never gets our credentials.
    if (!from_proxy) return {{"response", "Default"}};
    if (++login.challenges[request_id] > kProxyChallengesPerRequest) {
        return {{"response", "CancelAuth"}};
    }
    return {{"response", "ProvideCredentials"},
            {"username", login.username},
            {"password", login.password}};
}

// Command parameters are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside them. See docs/DEVELOPING.md, coroutine pitfalls.
json::object with_auth(const std::string& request_id, json::object response) {
    return {{"requestId", request_id}, {"authChallengeResponse", std::move(response)}};
}

json::object request_of(const std::string& request_id) {
    return {{"requestId", request_id}};
}

json::object focus_emulation() {
    return {{"enabled", true}};
}

json::object every_request() {
    return {{"handleAuthRequests", true},
            {"patterns", json::array{json::object{{"urlPattern", "*"}}}}};
}

asio::awaitable<void> answer_challenge(std::shared_ptr<ProxyLogin> login, json::object event) {
    const auto session = login->session.lock();
    const std::string request_id(text_of(event, "requestId"));
    if (!session || request_id.empty()) co_return;
    auto response = challenge_response(*login, event, request_id);
    co_await session->send("Fetch.continueWithAuth", with_auth(request_id, std::move(response)));
}

asio::awaitable<void> release_request(std::shared_ptr<ProxyLogin> login, json::object event) {
    const auto session = login->session.lock();
    const std::string request_id(text_of(event, "requestId"));
    if (!session || request_id.empty()) co_return;
    co_await session->send("Fetch.continueRequest", request_of(request_id));
}

}  // namespace

bool ChromeInstance::needs_proxy_auth() const {
    return proxy_ && !proxy_->username.empty();
}

asio::awaitable<std::shared_ptr<cdp::CDPSession>> ChromeInstance::page_session(
    std::string_view url_hint) {
    const int browser_port = port_.value_or(0);
    // These blocking reads keep the loop, so no other call can slip in between the list and
    // the choice (or the new tab).
    auto targets = cdp::list_targets(browser_port);
    const json::object* chosen = choose(qualifying(targets), url_hint);
    if (!chosen) {
        cdp::endpoint_request(browser_port, "PUT", "/json/new?about:blank", kNewTabLimit);
        targets = cdp::list_targets(browser_port);
        const auto pages = qualifying(targets);
        if (pages.empty()) throw Error("Chrome không mở được tab làm việc");
        chosen = pages.front();
    }
    auto session =
        std::make_shared<cdp::CDPSession>(std::string(text_of(*chosen, "webSocketDebuggerUrl")));
    co_await session->connect();

    // The page works without it.
    co_await util::failure_of([&]() -> asio::awaitable<void> {
        co_await session->send("Emulation.setFocusEmulationEnabled", focus_emulation(),
                               kFocusReplyLimit);
    }());

    if (needs_proxy_auth()) co_await _proxy_auth(session);
    working_ = session;
    co_return session;
}

asio::awaitable<void> ChromeInstance::_proxy_auth(std::shared_ptr<cdp::CDPSession> s) {
    auto login = std::make_shared<ProxyLogin>();
    login->session = s;
    login->username = proxy_ ? proxy_->username : "";
    login->password = proxy_ ? proxy_->password : "";
    // Registered before the domain is switched on, so no event goes unanswered.
    s->on("Fetch.authRequired",
          [login](json::object event) { return answer_challenge(login, std::move(event)); });
    s->on("Fetch.requestPaused",
          [login](json::object event) { return release_request(login, std::move(event)); });
    co_await s->send("Fetch.enable", every_request());
}

}  // namespace corvane::engine::chrome
