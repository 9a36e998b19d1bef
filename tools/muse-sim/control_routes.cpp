/*
 * Lets a test steer the simulator over HTTP. One POST route under /_sim/ takes the operation from
 * the path and parses the body as JSON, then control() turns the fields into calls on the shared
 * Service and wraps the results as JSON. The small readers at the top throw ValidationError for a
 * missing or mistyped field, so a bad request fails before the service is called. An empty body
 * counts as an empty object, which lets "log" be called without one.
 */
#include "routes.hpp"

#include "api/http/replies.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

#include <boost/json/parse.hpp>

namespace corvane::musesim {
namespace {

namespace asio = boost::asio;

// The reference points into body and is valid only as long as body is.
const json::object& object_of(const json::value& body) {
    if (!body.is_object()) throw ValidationError("Cần một đối tượng JSON");
    return body.get_object();
}

// A missing key and a value that is not a string give the same error; an empty string passes.
std::string text_of(const json::object& body, std::string_view key) {
    const auto* value = body.if_contains(key);
    if (!value || !value->is_string()) throw ValidationError("Thiếu \"" + std::string(key) + "\"");
    return std::string(value->get_string());
}

// Checks only that the key is there. The shape of the value is left to read_record().
const json::value& member(const json::object& body, std::string_view key) {
    const auto* value = body.if_contains(key);
    if (!value) throw ValidationError("Thiếu \"" + std::string(key) + "\"");
    return *value;
}

}  // namespace

json::value control(Service& service, std::string_view op, const json::value& body) {
    const json::object& input = object_of(body);
    if (op == "sign-in") {
        return json::object{{"cookie", "muse_sid"},
                            {"value", service.sign_in(text_of(input, "account"))}};
    }
    if (op == "account") return service.configure(input);
    if (op == "outcomes") {
        const auto outcomes =
            read_record<std::vector<Outcome>>(member(input, "outcomes"), "outcomes");
        return json::object{
            {"queued", service.queue_outcomes(text_of(input, "account"), outcomes)}};
    }
    if (op == "rules") {
        auto rules = read_record<std::vector<Rule>>(member(input, "rules"), "rules");
        return json::object{
            {"rules", service.set_rules(text_of(input, "account"), std::move(rules))}};
    }
    if (op == "conversation") {
        // "account" and "thread" say which conversation is meant. They are taken out of the copy
        // so that the service sees only the fields to change.
        json::object changes = input;
        changes.erase("account");
        changes.erase("thread");
        return service.switch_conversation(text_of(input, "account"), text_of(input, "thread"),
                                           changes);
    }
    if (op == "navigate") {
        service.navigate(text_of(input, "account"), text_of(input, "to"));
        return json::object{{"ok", true}};
    }
    if (op == "approvals") {
        const auto approvals =
            read_record<std::vector<PlannedApproval>>(member(input, "approvals"), "approvals");
        return json::object{
            {"ids", service.add_approvals(text_of(input, "account"), text_of(input, "thread"),
                                          approvals, util::clock::now())}};
    }
    if (op == "log") {
        const auto* since = input.if_contains("since");
        // A "since" that is missing or not an integer, such as "5" or 5.0, counts as 0.
        const std::int64_t from = since && since->is_int64() ? since->get_int64() : 0;
        return json::object{{"entries", service.log_since(from)}};
    }
    throw ValidationError("Không có thao tác điều khiển \"" + std::string(op) + "\"");
}

void add_control_routes(api::Router& router, Service& service) {
    // The handler keeps a reference to the service, so the service must outlive the router.
    router.add(
        "POST", "/_sim/{op}", [&service](api::Request& request) -> asio::awaitable<api::Response> {
            boost::system::error_code ec;
            // On bad input this parse() sets ec and does not throw, so ec has to be checked before
            // body is used. With an empty request body nothing is parsed and ec stays clear.
            const json::value body = request.body.empty() ? json::value(json::object{})
                                                          : boost::json::parse(request.body, ec);
            if (ec) throw ValidationError("Nội dung không phải JSON");
            co_return api::json_reply(control(service, request.param("op"), body));
        });
}

}  // namespace corvane::musesim
