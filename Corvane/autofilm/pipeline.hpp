#pragma once

// One film from its request to the merged file: the script (given or written), the project,
// the character images saved as characters, the scene videos with those characters attached,
// and the merge. Every outcome goes into the job's record and the activity log.

#include "autofilm/film_host.hpp"
#include "autofilm/records.hpp"
#include "writer/chat.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace corvane::autofilm {

// Runs the film of `f` into `j`, writing the script through `ask` when `f` has none. Ends
// with `j.status` "ok", "error" or "stopped" and `j.stage` cleared; a cancellation leaves the
// record as it was, and so does a film that the stop route has ended meanwhile.
boost::asio::awaitable<void> _job(std::shared_ptr<AutoFilmJob> j, AutoIn f, writer::Ask ask,
                                  std::shared_ptr<FilmHost> host);

// The end of a film, after `failure` (none when it finished): its status and texts, its line
// in the activity log, and the running films' note. A line that cannot be written goes to the
// diagnostic log.
void finish(AutoFilmJob& j, std::exception_ptr failure);

}  // namespace corvane::autofilm
