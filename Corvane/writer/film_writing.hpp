#pragma once

// Writing a whole film script through Muse's chat: the outline first, then the camera work,
// dialogue and prompt of its scenes, one batch at a time. The progress goes into the caller's
// record as it happens, so whoever follows the job sees the scenes fill.

#include "writer/chat.hpp"
#include "writer/records.hpp"
#include "writer/requests.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::writer {

// What writing a film reports while it runs; the film-writing job and the automatic film
// each carry one.
struct FilmProgress {
    std::string stage;
    std::int64_t done = 0;   // batches written
    std::int64_t total = 0;  // batches; 0 until the outline is accepted
    // The accepted outline, filled batch by batch.
    std::optional<FilmOutline> result;
    std::string warn;
    // The conversation of the accepted outline, then that of every scene request; none until
    // the outline is accepted.
    std::optional<std::vector<std::string>> sessions;
};

// Writes the film of `f`, asking through `ask`, and gives the outline with its prompts.
// Two unusable outline replies end it with api::HttpError 400; an error of `ask` ends it at
// once. Scenes still without a prompt after two requests are named in `j.warn`.
boost::asio::awaitable<FilmOutline> write_film(FilmIn f, Ask ask, FilmProgress& j);

}  // namespace corvane::writer
