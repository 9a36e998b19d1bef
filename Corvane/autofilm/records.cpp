/*
 * Turns a film's progress into the JSON that is sent out, merging the record's own members with
 * those of its nested `writing` part into one flat object, so a reader sees no `writing` level.
 */
#include "autofilm/records.hpp"

namespace corvane::autofilm {

namespace json = boost::json;

json::object AutoFilmJob::to_json(bool with_result) const {
    json::object record{{"id", id},
                        {"status", status},
                        {"step", step},
                        {"stage", writing.stage},
                        {"done", writing.done},
                        {"total", writing.total},
                        {"progress", progress},
                        {"error", error},
                        {"warn", writing.warn},
                        {"project_id", project_id},
                        {"film", film},
                        {"characters", characters},
                        {"out", out},
                        {"duration", duration},
                        {"waiting", waiting}};
    // Without a script so far the key is left out rather than set to null.
    if (with_result && writing.result) record["result"] = writing.result->to_json();
    // Absent until the writer has reported its conversations.
    if (writing.sessions) {
        record["sessions"] = json::array(writing.sessions->begin(), writing.sessions->end());
    }
    return record;
}

}  // namespace corvane::autofilm
