#pragma once

#include "allmedia/media_cache.hpp"
#include "program_fixture.hpp"
#include "support/server_fixture.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// The program's situation of ProgramTest, with the local API served in this process instead,
// so that tests reach the media browser's parts too: the task runner's real Muse client of
// the account, in real Chromium against the simulator.
class AllMediaBrowserTest : public ProgramTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // "/api/am/<route>?account_id=<the account><rest>".
    static std::string am(std::string_view route, std::string_view rest = "");
    // Sends `text` through the media browser into a new conversation; gives its id.
    std::string send(const std::string& text);
    // The conversation's history through the media browser.
    boost::json::object history(const std::string& session, int limit = 200) const;
    // A new conversation of one finished turn holding one image file of `bytes` bytes, of
    // which Muse reports `size_lie` more; gives its file event (`path`, `bytes`).
    boost::json::object image_file(std::int64_t bytes, std::int64_t size_lie = 0);
    // A new conversation of one finished turn holding the simulator's `files`; gives their
    // file events in order.
    std::vector<boost::json::object> conversation_files(boost::json::array files);
    // A media cache of the test's own over the runner's client.
    std::shared_ptr<allmedia::MediaCache> make_cache();

    std::optional<ServedApp> served_;
    std::unique_ptr<worker::Runner> runner_;
    std::unique_ptr<worker::TaskService> tasks_;
};

}  // namespace corvane::test
