#pragma once

#include "platform/process.hpp"

#include <optional>
#include <string>

namespace corvane::test {

// A virtual X display of its own for as long as this lives, for browsers with windows.
class Xvfb {
public:
    // Starts the server and waits until it has taken a display; throws when it cannot.
    Xvfb();

    // ":<number>", as DISPLAY takes it.
    const std::string& display() const { return display_; }

private:
    std::optional<platform::Process> server_;
    std::string display_;
};

}  // namespace corvane::test
