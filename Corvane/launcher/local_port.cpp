#include "launcher/local_port.hpp"

#include "api/http/server_thread.hpp"
#include "util/clock.hpp"

namespace corvane::launcher {
namespace {

constexpr double kCheckPause = 0.1;

void wait_until_busy_is(bool wanted, int port, int checks) {
    for (int check = 0; check < checks; ++check) {
        if (api::port_busy(port) == wanted) return;
        util::clock::sleep_blocking(kCheckPause);
    }
}

}  // namespace

void wait_for_server(int port) {
    wait_until_busy_is(true, port, 150);
}

void wait_for_free_port(int port) {
    wait_until_busy_is(false, port, 200);
}

}  // namespace corvane::launcher
