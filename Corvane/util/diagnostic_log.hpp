#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace corvane::util::diag {

// The logger of one component, for the program's diagnostic log ("app.log" in the packaged
// program). Records below WARNING are dropped; each record is one line:
// "2026-12-17 10:04:05,123 <component> WARNING: <message>".
std::shared_ptr<spdlog::logger> logger(const std::string& component);

// Where every component's records go from now on; standard error until this is called.
void write_to(spdlog::sink_ptr sink);

}  // namespace corvane::util::diag
