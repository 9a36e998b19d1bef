/*
 * Keeps a small JSON object on disk, film id to project name, so that a later start can report
 * films that were cut off. Marking and unmarking each read the whole note, change one entry and
 * write it back, which is why they must not interleave. The start-up report reads what is left and
 * then empties the note, so it has to run before the first film is marked. File errors end up as
 * warnings in the diagnostic log.
 */
#include "autofilm/running_films.hpp"

#include "db/activity_log.hpp"
#include "paths.hpp"
#include "util/diagnostic_log.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <system_error>

namespace corvane::autofilm::running_films {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The films noted; none when there is no note or it cannot be read as one.
json::object read_note() {
    std::error_code ec;
    if (!fs::exists(file(), ec)) return {};
    try {
        json::value note = json::parse(util::files::read_whole(file()));
        // Valid JSON of another type falls through to the empty result, without a warning.
        if (note.is_object()) return std::move(note.get_object());
    } catch (const std::exception& e) {
        util::diag::logger("autofilm")->warn("running films note unreadable: {}", e.what());
    }
    return {};
}

void write_note(const json::object& note) {
    // The note only helps a later start to say what it did not continue: a film never fails
    // for it.
    try {
        // No films means no file, so the missing file and the empty note are the same state.
        if (note.empty()) {
            fs::remove(file());
            return;
        }
        // Written to a temporary file beside the note and then swapped in, so a crash midway does
        // not leave half a note.
        util::files::TempFile(file().parent_path(), util::json_text(note, util::kJsonUnicode),
                              ".tmp")
            .replace(file());
    } catch (const std::exception& e) {
        util::diag::logger("autofilm")->warn("running films note not written: {}", e.what());
    }
}

}  // namespace

fs::path file() {
    return paths::get().DATA / "running_films.json";
}

void mark(const std::string& jid, const std::string& project) {
    json::object note = read_note();
    // Marking the same film again replaces its project, as when "" gives way to the real name.
    note[jid] = project;
    write_note(note);
}

void unmark(const std::string& jid) {
    json::object note = read_note();
    if (note.erase(jid) == 0) return;
    write_note(note);
}

void report_left_over() {
    const json::object note = read_note();
    for (const auto& [jid, project] : note) {
        // An empty name means the film had no project yet, hence the message about the script
        // still being written.
        const std::string name = project.is_string() ? std::string(project.get_string()) : "";
        db::log(name.empty()
                    ? "[Làm phim] Phim đang viết kịch bản lúc app tắt không được làm tiếp."
                    : "[Làm phim] Phim đang làm dở lúc app tắt không được làm tiếp — dự án \"" +
                          name + "\": các cảnh làm xong sẽ không được ghép thành phim.");
    }
    write_note({});
}

}  // namespace corvane::autofilm::running_films
