#include "xvfb.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace corvane::test {

Xvfb::Xvfb() {
    // The server picks a free display itself and writes its number on standard output once it
    // is ready for clients.
    auto number = std::make_shared<std::promise<std::string>>();
    auto told = number->get_future();
    server_.emplace(
        platform::Command{
            .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}},
        platform::LineHandlers{.output = [number, given = false](std::string_view line) mutable {
            if (!std::exchange(given, true)) number->set_value(std::string(line));
        }});
    if (told.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("Xvfb took no display: " + server_->error_output());
    }
    display_ = ":" + told.get();
}

}  // namespace corvane::test
