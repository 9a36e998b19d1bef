#pragma once

#include "worker/account_client.hpp"

namespace corvane::worker {

// The clients of a program built without a Muse driver: every request to Muse fails with a
// clear message, so tasks end in "error" and account checks say why, instead of anything
// pretending to work.
ClientFactory unavailable_client_factory();

}  // namespace corvane::worker
