#pragma once

#include "muse_fixture.hpp"

#include <boost/json/array.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace corvane::test {

// The Muse client's operations against the simulator: a signed-in account whose page is ready
// before the test body runs, at the real pace until the test scales time down.
class MuseOperations : public MuseBrowserTest {
protected:
    void SetUp() override;

    // The account's next messages are answered by these outcomes, in order.
    void queue(boost::json::array outcomes) const;
    // A new conversation holding an image request; it is answered by the next outcome.
    std::string start_conversation();
    // The bytes of a file Muse made, read straight from the simulator.
    std::string workspace_file(const std::string& path) const;
    // Milliseconds since the epoch.
    static std::int64_t now_ms();

    // How many page calls the client has made since the last reset.
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvane::test
