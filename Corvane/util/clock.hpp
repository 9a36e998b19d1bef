#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace corvane::util::clock {

// Wall-clock time in seconds since the epoch.
double now();

// Every fixed wait of the program goes through here, so tests can run them faster.
// Production keeps the factor 1 and the waits exactly as written.
void set_scale(double factor);
double scale();

// A fixed wait of `seconds`, as long as it really lasts under the current scale.
std::chrono::steady_clock::duration scaled(double seconds);

boost::asio::awaitable<void> sleep(double seconds);
void sleep_blocking(double seconds);

// Seconds since it was made, counted as the program's waits count them (tests scale both).
class Stopwatch {
public:
    double seconds() const {
        const std::chrono::duration<double> real = std::chrono::steady_clock::now() - start_;
        return real.count() / scale();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace corvane::util::clock
