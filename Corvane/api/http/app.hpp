#pragma once

#include "api/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace corvane::api {

// A hook that runs on the event loop when the server starts or stops.
using Hook = std::function<boost::asio::awaitable<void>()>;

// The local API as the server serves it: its routes in registration order and its two hooks.
struct App {
    Hook startup;
    Hook shutdown;
    Router router;
};

}  // namespace corvane::api
