#pragma once

// The films running now, noted in a small file of the data folder, "running_films.json" (each
// film's id and its project's name). Films live in memory only, so after a restart this note
// alone tells which ones were left unfinished. Loop only.

#include <filesystem>
#include <string>

namespace corvane::autofilm::running_films {

// The note's file.
std::filesystem::path file();

// Notes the film `jid` as running, in the project named `project` ("" until it has one).
void mark(const std::string& jid, const std::string& project);
// Forgets the film: it has ended, however it ended.
void unmark(const std::string& jid);
// Once at start: logs that the films a previous run left running are not continued, naming
// their projects, then forgets them.
void report_left_over();

}  // namespace corvane::autofilm::running_films
