#pragma once

// The film maker behind "/api/autofilm": starts one film at a time in the background and
// keeps every film's progress record in memory until the program exits. Belongs to the
// event loop.

#include "autofilm/film_host.hpp"
#include "autofilm/records.hpp"
#include "util/async.hpp"
#include "util/job_registry.hpp"
#include "writer/writer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <string>

namespace corvane::autofilm {

class AutoFilm {
public:
    AutoFilm(writer::AccountAsk ask, std::shared_ptr<FilmHost> host)
        : ask_(std::move(ask)), host_(std::move(host)) {}

    // POST /api/autofilm: checks `f`, stores a new running record and starts its film on
    // `loop`; {"ok", "job"}. Refuses with api::HttpError 400.
    boost::json::object start(boost::asio::any_io_executor loop, AutoIn f);
    // GET /api/autofilm/current: {"job": the film started last, whole, or null}.
    boost::json::object current() const;
    // GET /api/autofilm/{jid}: the film's record without `result`; 404 when unknown.
    boost::json::object status(const std::string& jid) const;
    // POST /api/autofilm/{jid}/stop: ends the running film "stopped" and stops its queued and
    // running tasks; answers once the film has ended, {"ok", "n": its task runs cancelled}.
    // Refuses with api::HttpError 404 when unknown, 400 when the film has ended already.
    boost::asio::awaitable<boost::json::object> stop_film(std::string jid);

    // The films still running (_TASKS).
    std::size_t running() const { return tasks_.size(); }
    // Cancels the running films and waits until they have ended.
    boost::asio::awaitable<void> stop();

private:
    writer::AccountAsk ask_;
    std::shared_ptr<FilmHost> host_;
    util::JobRegistry<AutoFilmJob> jobs_;  // JOBS
    std::map<std::string, util::TaskHandle> tasks_;
};

}  // namespace corvane::autofilm
