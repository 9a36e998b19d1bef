#pragma once

// The film-writing jobs: each writes one film in the background and keeps its progress in a
// record that the page polls by id. Records live in memory only. Everything here belongs to
// the event loop.

#include "util/async.hpp"
#include "util/job_registry.hpp"
#include "writer/chat.hpp"
#include "writer/film_writing.hpp"
#include "writer/requests.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace corvane::writer {

struct FilmJob {
    std::string status = "running";  // then "ok" or "error", once
    FilmProgress progress;
    std::string error;
    std::string account_id;
    std::string ratio;

    // The record as the status route answers it.
    boost::json::object to_json() const;
};

// How many finished jobs a new start keeps.
inline constexpr std::size_t KEPT_FILM_JOBS = 5;

class FilmJobs {
public:
    // Keeps the KEPT_FILM_JOBS most recently started finished jobs, stores a new running
    // job and starts writing `f` through `ask` in the background on `loop`; gives the job's
    // id.
    std::string start(boost::asio::any_io_executor loop, FilmIn f, std::string account_id, Ask ask);
    // The job's record; none for an unknown id.
    std::shared_ptr<const FilmJob> find(const std::string& jid) const;
    // The jobs still writing (_TASKS).
    std::size_t running() const { return tasks_.size(); }
    // Cancels the jobs still writing and waits until they have ended.
    boost::asio::awaitable<void> stop();

private:
    util::JobRegistry<FilmJob> jobs_;  // FILM_JOBS
    std::map<std::string, util::TaskHandle> tasks_;

    boost::asio::awaitable<void> _film_job(std::string jid, std::shared_ptr<FilmJob> job, FilmIn f,
                                           Ask ask);
};

}  // namespace corvane::writer
