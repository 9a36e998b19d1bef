#pragma once

// Joining finished videos of the output folder into one new video of a project, and the
// finished "merge" task that records a successful join.

#include "api/http/records.hpp"
#include "api/http/router.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace corvane::api {

struct MergeIn {
    Required<std::string> project_id;
    // Output-relative paths in joining order ("/" or a backslash between the parts).
    Required<std::vector<std::string>> files;
    std::string name;            // blank: a time-stamped name
    std::string kind = "video";  // "remix" makes a remix task
};
BOOST_DESCRIBE_STRUCT(MergeIn, (), (project_id, files, name, kind))

// Starts the merge and returns {"ok": true, "job", "out"} once its job runs. Refuses with
// HttpError (400 or 404) before it writes, logs or starts anything. The film maker calls
// this directly with a record it builds itself.
boost::json::object merge_start(const MergeIn& m);

// The ratio text ("9:16", "16:9", "1:1", "4:3", "3:4") nearest to the width and height of
// the video at the absolute `path`; "9:16" when its size cannot be read.
std::string merge_ratio(const std::string& path);
// The same for a known size.
std::string ratio_of_size(int width, int height);

// POST /api/merge and GET /api/merge/{jid}.
void add_merge_routes(Router& router);

}  // namespace corvane::api
