// The library of finished tasks' files: the list, the files themselves, and deleting them.
#include "api/library_routes.hpp"
#include "db/task_states.hpp"

#include "api/http/file_reply.hpp"
#include "api/http/media_type.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/output_folder.hpp"
#include "db/reads.hpp"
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

// One LibraryItem onto the end of `out`, in the key order of the list.
void append_item(std::string& out, const db::Row& row, std::string_view kind, std::string_view file,
                 bool exists) {
    const auto text = [&](std::string_view key, std::string_view value) {
        util::append_json_string(out, key, util::kJsonCompact);
        out += ':';
        util::append_json_string(out, value, util::kJsonCompact);
        out += ',';
    };
    const auto number = [&](std::string_view key, const json::value& value) {
        util::append_json_string(out, key, util::kJsonCompact);
        out += ':';
        util::append_json(out, value, util::kJsonCompact);
        out += ',';
    };
    out += '{';
    text("id", row.text("id"));
    number("seq", row.integer("seq"));
    text("kind", kind);
    text("prompt", row.text("prompt"));
    text("ratio", row.text("ratio"));
    text("project", row.text("project"));
    number("updated_at", row.real("updated_at"));
    text("file", file);
    out += exists ? "\"exists\":true}" : "\"exists\":false}";
}

// Written straight into the body as the rows are read, through this thread's read connection:
// a library of many thousand files never holds all its rows, nor their JSON values, at once.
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
    const fs::path root = worker::output_root();

    Response response;
    response.set_header("Content-Type", "application/json");
    response.body = "{\"items\":[";
    bool first = true;
    db::read_each(sql, args, [&](const db::Row& row) {
        const std::string_view kind = row.text("kind") == "image" ? "image" : "video";
        for (const auto& entry : outputs_of(row)) {
            const std::string_view file = entry.as_string();
            std::error_code ec;
            if (!first) response.body += ',';
            first = false;
            append_item(response.body, row, kind, file, fs::is_regular_file(root / file, ec));
        }
    });
    response.body += "],\"root\":";
    util::append_json_string(response.body, root.string(), util::kJsonCompact);
    response.body += '}';
    return response;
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
