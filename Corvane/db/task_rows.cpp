#include "db/task_rows.hpp"

#include <boost/json.hpp>

namespace corvane::db {
namespace {

// A present, non-null, non-empty text member, else nullptr.
const boost::json::string* usable_text(const boost::json::object& record, std::string_view key) {
    const auto* member = record.if_contains(key);
    if (member == nullptr) return nullptr;
    const auto* text = member->if_string();
    return text && !text->empty() ? text : nullptr;
}

boost::json::value decode_list_column(const Row& t, std::string_view column) {
    const Value& stored = t.at(column);
    const std::string text = stored.is_null() ? "" : stored.to_text();
    return boost::json::parse(text.empty() ? "[]" : text);
}

}  // namespace

std::vector<RefItem> norm_refs(const boost::json::value& refs) {
    std::vector<RefItem> out;
    const auto* list = refs.if_array();
    if (list == nullptr) return out;
    for (const auto& entry : *list) {
        if (const auto* bare = entry.if_string()) {
            out.push_back({std::string(*bare), "ref", ""});
            continue;
        }
        const auto* record = entry.if_object();
        if (record == nullptr) continue;
        const auto* path = usable_text(*record, "path");
        if (path == nullptr) continue;
        const auto* role = usable_text(*record, "role");
        const auto* label = usable_text(*record, "label");
        out.push_back({std::string(*path), role ? std::string(*role) : "ref",
                       label ? std::string(*label) : ""});
    }
    return out;
}

TaskRow task_row(const Row& t) {
    TaskRow task;
    task.row = t;
    task.refs = norm_refs(decode_list_column(t, "refs"));
    task.outputs = decode_list_column(t, "outputs");
    return task;
}

void append_task_json(std::string& out, const Row& t, const util::JsonStyle& style) {
    out += '{';
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i > 0) out += style.item_separator;
        const std::string& name = t.name(i);
        util::append_json_string(out, name, style);
        out += style.key_separator;
        if (name == "refs") {
            boost::json::array items;
            for (const auto& ref : norm_refs(decode_list_column(t, "refs")))
                items.push_back(ref.to_json());
            util::append_json(out, items, style);
        } else if (name == "outputs") {
            util::append_json(out, decode_list_column(t, "outputs"), style);
        } else if (t[i].is_text()) {
            util::append_json_string(out, t[i].as_text(), style);
        } else {
            util::append_json(out, t[i].to_json(), style);
        }
    }
    out += '}';
}

}  // namespace corvane::db
