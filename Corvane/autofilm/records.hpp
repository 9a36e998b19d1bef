#pragma once

// What the automatic film's start route, its pipeline and its task groups share: the request
// record and the progress record that the page polls.

#include "writer/film_writing.hpp"
#include "writer/requests.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::autofilm {

// Reruns of each failed or stopped task of a film.
inline constexpr int MAX_RETRY = 2;

// A new film: the film writer's request, and a finished script to make the film from.
struct AutoIn : writer::FilmIn {
    // Shaped like the writer's outline with its scenes' prompts; checked where it is read.
    std::optional<boost::json::object> script = {};
};
BOOST_DESCRIBE_STRUCT(AutoIn, (writer::FilmIn), (script))

// The user stopped the film (its tasks, or the film itself): it ends "stopped" with this text.
class FilmStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The progress of one film. `writing` holds what the film writer reports (stage, batches,
// the script so far, its warning and conversations).
struct AutoFilmJob {
    std::string id;
    std::string status = "running";  // then "ok", "error" or "stopped", once
    std::int64_t step = 0;           // 0 starting ... 6 finished
    writer::FilmProgress writing;
    std::string progress;  // finished/total tasks of the group waited for
    std::string error;
    std::string project_id;
    boost::json::value film = nullptr;  // the script the film is made from
    boost::json::array characters;      // {"name", "image"} of each saved character
    std::string out;
    std::int64_t duration = 0;
    // While the film waits for a group of tasks: which are not done yet and why the queue may
    // not be moving; null otherwise.
    boost::json::value waiting = nullptr;

    // The record as the routes answer it; `result` only when asked for.
    boost::json::object to_json(bool with_result) const;
};

}  // namespace corvane::autofilm
