#pragma once

// The film's groups of image or video tasks: put into the queue in one step, then waited for
// until all are done, failed or stopped ones rerun in a new conversation up to MAX_RETRY
// times. Belongs to the event loop.

#include "autofilm/film_host.hpp"
#include "autofilm/records.hpp"
#include "db/task_rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::autofilm {

struct GroupItem {
    std::string prompt;
    std::vector<db::RefItem> refs;
};

// Adds one queued task per item at the end of the project, in one transaction, turns the
// queue on and gives the new ids in item order.
std::vector<std::string> _insert(FilmHost& host, const std::string& project_id,
                                 std::string_view kind, const std::string& ratio,
                                 const std::vector<GroupItem>& items);

// The group's tasks in the order of `ids` once all are done; meanwhile `j.progress` counts
// them. Refuses with api::HttpError 400 naming `label` when tasks were deleted or still fail
// after their reruns.
boost::asio::awaitable<std::vector<db::TaskRow>> _wait(FilmHost& host, AutoFilmJob& j,
                                                       std::vector<std::string> ids,
                                                       std::string label);

}  // namespace corvane::autofilm
