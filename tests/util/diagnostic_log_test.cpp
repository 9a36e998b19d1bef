/*
 * Sends the log to a string stream, logs through two named loggers and checks which lines arrive
 * and how they are laid out.
 */
#include "util/diagnostic_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/regex.hpp>

#include <sstream>

namespace corvane::util::diag {
namespace {

TEST(DiagnosticLog, WritesWarningsAndAboveInTheLogFormat) {
    std::ostringstream out;
    // The sink is installed before the first logger is asked for.
    write_to(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    auto log = logger("merger");
    log->info("not written");
    log->warn("ổ đĩa đầy");
    log->error("boom");
    logger("cdp")->critical("gone");

    const boost::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (merger|cdp) (WARNING|ERROR|CRITICAL): .*)");
    std::istringstream lines(out.str());
    std::vector<std::string> seen;
    for (std::string l; std::getline(lines, l);) {
        // regex_match must cover the whole line, so text before the timestamp fails too.
        EXPECT_TRUE(boost::regex_match(l, line)) << l;
        // Drops the timestamp, which changes from run to run: 10 characters of date, a space, 12
        // of time and a space make 24.
        seen.push_back(l.substr(24));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"merger WARNING: ổ đĩa đầy", "merger ERROR: boom",
                                              "cdp CRITICAL: gone"}));
}

}  // namespace
}  // namespace corvane::util::diag
