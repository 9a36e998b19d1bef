#pragma once

// The script writer's operations behind its routes: prompt lists and short-video scripts
// written at once, films written by background jobs. Every request goes to Muse through one
// account's chat (`ask`). Everything here belongs to the event loop.

#include "writer/chat.hpp"
#include "writer/film_jobs.hpp"
#include "writer/requests.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <utility>

namespace corvane::writer {

// Sends `text` into a new conversation of the account `acc` (titled `title` unless empty)
// and waits for Muse's reply: _ask. Refuses with api::HttpError.
using AccountAsk = std::function<boost::asio::awaitable<Chat>(std::string acc, std::string text,
                                                              std::string title)>;

// The request of the account `acc` alone, its conversation untitled unless `title` is given.
Ask ask_with(const AccountAsk& ask, const std::string& acc);

// The account to write with: `account_id` when given (not looked up), else the first
// enabled account in status "ok" by seq, else the first enabled one whatever its status.
// Refuses with api::HttpError 400 when there is none.
std::string _pick_account(const std::string& account_id);

class Writer {
public:
    explicit Writer(AccountAsk ask) : ask_(std::move(ask)) {}

    // POST /api/writer/generate: {"ok", "session_id", "account_id"} followed by the members
    // of the prompt list or the script.
    boost::asio::awaitable<boost::json::object> generate(WriteIn in);
    // POST /api/writer/film: starts a film-writing job on `loop`; {"ok", "job"}.
    boost::json::object film(boost::asio::any_io_executor loop, FilmIn f);
    // GET /api/writer/film/{jid}: the job's record.
    boost::json::object film_status(const std::string& jid) const;

    FilmJobs& jobs() { return jobs_; }

private:
    AccountAsk ask_;
    FilmJobs jobs_;
};

}  // namespace corvane::writer
