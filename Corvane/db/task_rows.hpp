#pragma once

#include "db/value.hpp"
#include "engine/muse/attachment.hpp"
#include "util/json_text.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace corvane::db {

// A task's references travel as the Muse client sends them.
using engine::muse::RefItem;

// A task's reference list in RefItem form. Older rows hold bare path texts (role "ref");
// records without a usable path and entries of any other kind are skipped.
std::vector<RefItem> norm_refs(const boost::json::value& refs);

// A row of `tasks` with `refs` decoded into RefItems and `outputs` into its JSON value.
struct TaskRow {
    Row row;  // every column as stored (refs and outputs too, as their JSON text)
    std::vector<RefItem> refs;
    boost::json::value outputs;

    const std::string& text(std::string_view column) const { return row.text(column); }
    std::int64_t integer(std::string_view column) const { return row.integer(column); }
    std::optional<std::string> opt_text(std::string_view column) const {
        return row.opt_text(column);
    }
    std::string text_or_empty(std::string_view column) const { return row.text_or_empty(column); }
};

// Throws on broken JSON in refs or outputs, and when the row lacks either column.
TaskRow task_row(const Row& t);

// The JSON record of task_row(t) onto the end of `out`: the columns in their order, with refs
// and outputs decoded in their places. Written straight from the row, as lists of many
// thousand tasks are.
void append_task_json(std::string& out, const Row& t, const util::JsonStyle& style);

}  // namespace corvane::db
