#pragma once

// The service's HTTP face: the page and its files, the page's own API (cookie sessions), and
// the control API under "/_sim/" that tests and demos use.

#include "api/http/router.hpp"
#include "service.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::musesim {

// The host names the service answers on: its own, and that of its login page.
struct Hosts {
    std::string service;
    std::string login;
};

// The page, its script and style sheet, and the page's API.
void add_service_routes(api::Router& router, Service& service, const Hosts& hosts);

// POST /_sim/<op> with a JSON body, answered by control().
void add_control_routes(api::Router& router, Service& service);

// One control operation: "sign-in", "account", "outcomes", "rules", "approvals",
// "conversation", "navigate" or "log". Runs on the service's loop; throws ValidationError for
// input that does not fit.
boost::json::value control(Service& service, std::string_view op, const boost::json::value& body);

}  // namespace corvane::musesim
