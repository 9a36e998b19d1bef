// The library of finished tasks' files: the list, the files themselves, and deleting them.
#include "api/library_routes.hpp"
#include "db/task_states.hpp"

#include "api/http/file_reply.hpp"
#include "api/http/media_type.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/output_folder.hpp"
#include "db/store.hpp"
#include "util/json_text.hpp"
#include "worker/naming.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string_view>
#include <unordered_set>

namespace corvane::api {

struct LibraryQuery {
    std::string project_id;
};
BOOST_DESCRIBE_STRUCT(LibraryQuery, (), (project_id))

struct FilesIn {
    Required<std::vector<std::string>> files;
};
BOOST_DESCRIBE_STRUCT(FilesIn, (), (files))

namespace {

namespace json = boost::json;

json::array outputs_of(const db::Row& row) {
    return json::parse(row.text("outputs")).as_array();
}

Response library(const Request& request) {
    const auto query = read_query<LibraryQuery>(request);
    std::string sql =
        "SELECT t.id, t.seq, t.kind, t.prompt, t.ratio, t.outputs, t.updated_at, p.name project "
        "FROM tasks t JOIN projects p ON p.id=t.project_id WHERE t.status=?";
    db::Args args{db::task_state::done};
    if (!query.project_id.empty()) {
        sql += " AND t.project_id=?";
        args.emplace_back(query.project_id);
    }
    sql += " ORDER BY t.updated_at DESC";
    const auto rows = db::q(sql, args);
    const fs::path root = worker::output_root();

    json::array items;
    for (const auto& row : rows) {
        const std::string kind = row.text("kind") == "image" ? "image" : "video";
        for (const auto& entry : outputs_of(row)) {
            const std::string file(entry.as_string());
            std::error_code ec;
            items.push_back(json::object{
                {"id", row.text("id")},
                {"seq", row.integer("seq")},
                {"kind", kind},
                {"prompt", row.text("prompt")},
                {"ratio", row.text("ratio")},
                {"project", row.text("project")},
                {"updated_at", row.real("updated_at")},
                {"file", file},
                {"exists", fs::is_regular_file(root / file, ec)},
            });
        }
    }
    return json_reply(json::object{{"items", std::move(items)}, {"root", root.string()}});
}

Response files(const Request& request) {
    const auto file = output_file(resolved_output_root(), request.param("rel"));
    if (!file) throw HttpError(404);
    return file_reply(request, *file, media_type(file->filename().string()));
}

// Deletes the output file `rel` names when it is a regular file inside the folder (a link is
// never followed to what it names); true when one was deleted.
bool delete_output(const fs::path& root, const std::string& rel) {
    const auto file = output_file(root, rel);
    std::error_code ec;
    if (!file || !fs::is_regular_file(fs::symlink_status(root / rel, ec))) return false;
    fs::remove(*file);  // a failure ends the request
    return true;
}

// Removes every entry named in `gone` from the tasks that list one, in one transaction so that
// no change made in between is lost: one look over the tasks, and each task written once.
void forget_outputs(const std::vector<std::string>& gone) {
    if (gone.empty()) return;
    const std::unordered_set<std::string_view> names(gone.begin(), gone.end());
    json::array list;
    for (const auto& rel : gone)
        list.emplace_back(rel);
    db::transaction([&] {
        const auto rows = db::q(
            "SELECT DISTINCT t.id, t.outputs FROM tasks t, json_each(t.outputs) j "
            "WHERE j.type='text' AND j.value IN (SELECT value FROM json_each(?))",
            {json::serialize(list)});
        for (const auto& row : rows) {
            json::array kept;
            for (auto& entry : outputs_of(row)) {
                if (!(entry.is_string() && names.contains(entry.as_string())))
                    kept.push_back(entry);
            }
            db::update("tasks", row.text("id"),
                       {{"outputs", util::json_text(kept, util::kJsonAscii)}});
        }
    });
}

// Deletes the files in order; the tasks lose the entries of every path handled, also when a
// later file cannot be deleted (that path's tasks keep theirs, and the error goes on).
Response library_delete(const Request& request) {
    const auto in = read_body<FilesIn>(request);
    const fs::path root = resolved_output_root();
    std::int64_t n = 0;
    std::vector<std::string> handled;
    try {
        for (const auto& rel : *in.files) {
            if (delete_output(root, rel)) ++n;
            handled.push_back(rel);
        }
    } catch (...) {
        forget_outputs(handled);
        throw;
    }
    forget_outputs(handled);
    return json_reply(ok({{"n", n}}));
}

}  // namespace

void add_library_routes(Router& router) {
    router.add("GET", "/api/library", PlainHandler(library));
    router.add("GET", "/files/{rel:path}", PlainHandler(files));
    router.add("POST", "/api/library/delete", PlainHandler(library_delete));
}

}  // namespace corvane::api
