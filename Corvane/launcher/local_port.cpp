/*
 * Polls a condition with a fixed pause; both port waits share this loop, with opposite tests of
 * api::port_busy().
 */
#include "launcher/local_port.hpp"

#include "api/http/server_thread.hpp"
#include "util/clock.hpp"

namespace corvane::launcher {
namespace {

constexpr double kCheckPause = 0.1;

}  // namespace

bool check_until(const std::function<bool()>& done, int checks) {
    for (int check = 0; check < checks; ++check) {
        if (done()) return true;
        // Failed checks all pause, even the last, so 150 of them take about 15 seconds.
        util::clock::sleep_blocking(kCheckPause);
    }
    return false;
}

void wait_for_server(int port) {
    check_until([port] { return api::port_busy(port); }, 150);
}

bool wait_for_free_port(int port) {
    return check_until([port] { return !api::port_busy(port); }, AFTER_UPDATE_CHECKS);
}

}  // namespace corvane::launcher
