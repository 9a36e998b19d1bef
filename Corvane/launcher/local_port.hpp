#pragma once

// Waiting at start: for our server to answer, or for an earlier instance to let go.

#include <functional>

namespace corvane::launcher {

// After an update, the earlier instance is waited for this many times, 0.1 s apart.
inline constexpr int AFTER_UPDATE_CHECKS = 200;

// Asks `done` up to `checks` times, 0.1 s apart, until it answers true; whether it did.
bool check_until(const std::function<bool()>& done, int checks);

// Waits until something answers on `port`: up to 150 checks, 0.1 s apart. Goes on all the
// same after the last one; the page then loads once the server answers.
void wait_for_server(int port);

// Waits until nothing answers on `port` any more: up to AFTER_UPDATE_CHECKS checks. Whether it
// is free.
bool wait_for_free_port(int port);

}  // namespace corvane::launcher
