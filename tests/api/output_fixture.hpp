#pragma once

#include "api/hooks.hpp"
#include "db/store.hpp"
#include "support/idle_services.hpp"
#include "support/recording_desktop.hpp"
#include "support/server_fixture.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

// The output routes on a real loopback server, over an output folder "outputs" in the
// install folder, with hooks and a desktop of the test's own.
class OutputApiTest : public ServerTest {
protected:
    void SetUp() override;
    // Stops merges still running before the database goes.
    void TearDown() override;
    // Serves only the output routes; `full` serves the whole local API with its hooks.
    void start(bool full = false);

    HttpReply post(const std::string& target, const boost::json::value& body) const;

    const std::filesystem::path& root() const { return root_; }
    // A file under the output folder (parents made), returned as its absolute path.
    std::filesystem::path put(const std::string& rel, const std::string& content = "data");
    std::string add_project(const std::string& name);
    // A task of `project` with the given outputs, numbered after the project's last one.
    std::string add_task(const std::string& project, const std::vector<std::string>& outputs,
                         const std::string& status = "done", const std::string& kind = "video",
                         double updated_at = 1000);
    std::vector<std::string> outputs_of(const std::string& task) const;
    std::vector<std::string> log_lines() const;

    // Polls until `done` holds; false when it still does not after `limit`.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::seconds limit = std::chrono::seconds(60));

    api::Hooks hooks_;
    RecordingDesktop desktop_;

private:
    std::filesystem::path root_;
    std::optional<IdleServices> services_;
};

// A JSON string's text.
inline std::string text(const boost::json::value& v) {
    return std::string(v.as_string());
}

// "/files/" and `rel`, percent-encoded.
inline std::string files_target(const std::string& rel) {
    return "/files/" + percent_encoded(rel, true);
}

}  // namespace corvane::test
