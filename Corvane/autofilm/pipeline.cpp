/*
 * Makes a whole film from an idea or a script, as one coroutine on the event loop. The script
 * gives a project, then character pictures, then one video task per scene, and the clips are
 * merged at the end. Each stage writes its step and text into the shared job record, which status
 * requests read meanwhile. A failure at any stage travels as an exception to the job's outer
 * coroutine, which passes it to the common ending; a stop request uses that same ending directly.
 */
#include "autofilm/pipeline.hpp"

#include "api/http/replies.hpp"
#include "autofilm/running_films.hpp"
#include "autofilm/script.hpp"
#include "autofilm/task_groups.hpp"
#include "characters/characters.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "merger/merge_job.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/diagnostic_log.hpp"
#include "worker/naming.hpp"

#include <cmath>
#include <exception>
#include <utility>

namespace corvane::autofilm {
namespace {

namespace json = boost::json;

// Seconds between two looks at the merge job.
constexpr double kMergePause = 2;

// The film's own characters as saved, under their names in the script.
using FilmCharacters = std::vector<characters::CharacterRow>;

// The text a failed film keeps: a refusal's own text, else the error behind a fixed prefix.
std::string film_error(std::exception_ptr failure) {
    try {
        // Rethrown to sort it by type. The refusal comes first, so its text is kept without the
        // prefix.
        std::rethrow_exception(failure);
    } catch (const api::HttpError& refusal) {
        return api::detail_text(refusal);
    } catch (const std::exception& error) {
        return "Lỗi khi làm phim: " + std::string(error.what());
    }
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The script given with the request, or the one written now.
boost::asio::awaitable<json::object> film_script(AutoFilmJob& j, const AutoIn& f,
                                                 const writer::Ask& ask) {
    // A given script without scenes is passed over, and a new one is written from the other
    // fields.
    if (f.script && has_scenes(*f.script)) co_return *f.script;
    // The writing part of the record is handed over, so progress shows there while the script is
    // written.
    auto writing = writer::write_film(static_cast<const writer::FilmIn&>(f), ask, j.writing);
    const writer::FilmOutline written = co_await std::move(writing);
    co_return written.to_json();
}

std::string new_project(const std::string& jid, const std::string& title) {
    const std::string id = db::new_id();
    const std::string name = project_name(title);
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)",
          {id, name, util::clock::now()});
    // The film was marked with an empty name at its start; it is marked again now that the project
    // has one.
    running_films::mark(jid, name);
    return id;
}

// Saves each cast member whose image task left a picture; gives them under their script names.
FilmCharacters save_cast(AutoFilmJob& j, const std::vector<CastMember>& cast,
                         const std::vector<db::TaskRow>& rows, const std::string& title) {
    const auto root = worker::output_root();
    FilmCharacters saved;
    for (std::size_t i = 0; i < cast.size(); ++i) {
        // Rows are matched to the cast by position, so there must be a row for each member, in the
        // order the designs were queued.
        const auto& outputs = rows[i].outputs;
        if (!first_file(outputs)) continue;
        // A picture that leads out of the output folder is no picture.
        std::vector<std::string> picture;
        if (const auto file = first_output(outputs, root)) picture.push_back(file->string());
        const std::string cid =
            characters::create(_char_name(cast[i].name, title), picture, cast[i].look);
        // Creating gives back only the id, so the stored row is looked up for its saved images.
        for (auto& character : characters::all_characters()) {
            if (character.id != cid) continue;
            // Only this copy takes the script's name; the stored character keeps the one built
            // with the film's title. Scene prompts use script names, so matching them against the
            // stored name could miss.
            character.name = cast[i].name;
            saved.push_back(std::move(character));
        }
    }
    j.characters.clear();
    for (const auto& character : saved) {
        // A character saved without a picture still serves the scenes but is not listed in the
        // record.
        if (character.images.empty()) continue;
        j.characters.push_back(
            json::object{{"name", character.name}, {"image", character.images.front()}});
    }
    return saved;
}

std::vector<GroupItem> scene_items(const std::vector<std::string>& prompts,
                                   const FilmCharacters& cast) {
    std::vector<GroupItem> items;
    for (const auto& prompt : prompts) {
        // The references are found in the original prompt first, because the final scene text is
        // built from both.
        auto refs = characters::refs_for(prompt, cast);
        std::string text = scene_prompt(prompt, refs);
        items.push_back({std::move(text), std::move(refs)});
    }
    return items;
}

std::vector<std::string> clips_of(const std::vector<db::TaskRow>& rows) {
    std::vector<std::string> clips;
    for (const auto& row : rows) {
        // Scenes without a file are skipped and the rest keep their order: if scene 3 of 5 fails,
        // the clips are 1, 2, 4 and 5.
        if (auto clip = first_file(row.outputs)) clips.push_back(std::move(*clip));
    }
    return clips;
}

// The merge job once its end callback has run; none when its record has vanished.
boost::asio::awaitable<std::optional<merger::MergeJob>> merge_outcome(const std::string& id) {
    for (;;) {
        co_await util::clock::sleep(kMergePause);
        auto record = merger::job(id);
        // A finished state alone does not end the wait. There is no time limit here either: the
        // loop goes on until the record settles or disappears.
        if (!record || record->settled) co_return record;
    }
}

boost::asio::awaitable<void> make_film(AutoFilmJob& j, const AutoIn& f, const writer::Ask& ask,
                                       FilmHost& host) {
    j.step = 1;
    auto obtaining = film_script(j, f, ask);
    const json::object script = co_await std::move(obtaining);
    const auto prompts = scene_prompts(script);
    // Checked before the project is created, so a script without scenes leaves no empty project
    // behind.
    if (prompts.empty()) throw api::HttpError(400, "Kịch bản chưa có prompt cảnh nào");
    j.film = script;
    const std::string title = film_title(script);

    j.step = 2;
    j.writing.stage = "Đang tạo ảnh nhân vật…";
    // Stored before any task is queued, because a stop request finds the film's tasks through this
    // id.
    j.project_id = new_project(j.id, title);
    db::log("[Làm phim] Bắt đầu " + quoted(title) + " — dự án " + quoted("Phim - " + title));
    const std::string style = film_style(script, f.style);
    const auto cast = cast_of(script);
    FilmCharacters film_characters;
    // With no cast the film goes from step 2 straight to step 4, and the scenes get no character
    // references.
    if (!cast.empty()) {
        std::vector<GroupItem> designs;
        for (const auto& member : cast)
            designs.push_back({design_prompt(style, member), {}});
        auto ids = _insert(host, j.project_id, "image", "1:1", designs);
        auto waiting = _wait(host, j, std::move(ids), "ảnh nhân vật");
        const auto rows = co_await std::move(waiting);

        j.step = 3;
        j.writing.stage = "Đang lưu nhân vật…";
        film_characters = save_cast(j, cast, rows, title);
    }

    j.step = 4;
    j.writing.stage = "Đang tạo video từng cảnh…";
    auto ids = _insert(host, j.project_id, "video", f.ratio, scene_items(prompts, film_characters));
    auto waiting = _wait(host, j, std::move(ids), "cảnh video");
    const auto clips = clips_of(co_await std::move(waiting));

    j.step = 5;
    j.writing.stage = "Đang ghép thành phim…";
    j.progress = "";
    // One lost scene does not fail the film, but a merge needs two clips: with 6 scenes and 1 clip
    // it is refused.
    if (clips.size() < 2) throw api::HttpError(400, "Không đủ cảnh để ghép");
    const MergeStarted merge = host.start_merge(j.project_id, clips, title);
    auto following = merge_outcome(merge.job);
    const auto ended = co_await std::move(following);
    // A vanished record and a failed merge end alike; the fixed text stands in when there is no
    // reason to quote.
    if (!ended || ended->state != "done") {
        const std::string why = ended && !ended->error.empty() ? ended->error : "không rõ";
        throw api::HttpError(400, "Ghép phim lỗi: " + why);
    }

    j.out = merge.out;
    // Cut to whole seconds, not rounded: 61.9 gives 61, and a missing duration gives 0.
    j.duration = static_cast<std::int64_t>(std::trunc(ended->duration.value_or(0)));
    j.status = "ok";
    j.step = 6;
    db::log("[Làm phim] ✅ Xong phim " + quoted(title) + " (" + std::to_string(clips.size()) +
            " cảnh, " + std::to_string(j.duration) + " giây) → " + j.out);
}

}  // namespace

// The parameters are owned by this coroutine, since the film's steps work on references to them
// across every wait.
boost::asio::awaitable<void> _job(std::shared_ptr<AutoFilmJob> j, AutoIn f, writer::Ask ask,
                                  std::shared_ptr<FilmHost> host) {
    // Puts the work off to a later turn, so the starter has stored the film's handle before the
    // film can end.
    co_await util::next_turn();
    const auto failure = co_await util::failure_of(make_film(*j, f, ask, *host));
    // Ending it again would overwrite "stopped" with the error that the cancellation raised.
    if (j->status == "stopped") co_return;  // the stop route ended it
    finish(*j, failure);
}

// Closes the record for both the job and the stop route. Without a failure it only clears the
// stage, the waiting part and the running mark; the "ok" status was already set by the film
// itself.
void finish(AutoFilmJob& j, std::exception_ptr failure) {
    j.writing.stage = "";
    j.waiting = nullptr;
    running_films::unmark(j.id);
    if (!failure) return;
    std::string line;
    try {
        std::rethrow_exception(failure);
    } catch (const FilmStopped& stopped) {
        j.status = "stopped";
        j.error = stopped.what();
        line = "[Làm phim] ⏹ " + j.error;
    } catch (...) {
        j.status = "error";
        j.error = film_error(std::current_exception());
        line = "[Làm phim] ❌ " + j.error;
    }
    // The stop route calls this before it waits for the film, so a throw from the log would cut
    // that wait out.
    try {
        db::log(line);
    } catch (const std::exception& e) {
        // The record already says how the film ended; the activity log is only a copy.
        util::diag::logger("autofilm")
            ->error("film {}: {}; could not log it: {}", j.id, j.error, e.what());
    }
}

}  // namespace corvane::autofilm
