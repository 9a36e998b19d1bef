#pragma once

#include "api/http/router.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// The accounts and their limits: GET and POST /api/accounts, PATCH and DELETE
// /api/accounts/{aid}, POST /api/accounts/limits and /api/accounts/mode.
void add_account_routes(Router& router, worker::Runner& runner);

}  // namespace corvane::api
