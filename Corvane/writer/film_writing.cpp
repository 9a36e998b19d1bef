/*
 * Drives the writing of one film from idea to finished prompts. It asks for an outline, publishes
 * it in the caller's progress record, then goes through the scenes in batches and fills them in
 * place. Replies are parsed and checked between requests, and both stages allow one repeat. An
 * outline that stays unusable ends the film with an error, while scenes left without a prompt only
 * lead to a warning.
 */
#include "writer/film_writing.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "writer/film_texts.hpp"
#include "writer/job_texts.hpp"
#include "writer/normalize.hpp"
#include "writer/reply_parser.hpp"
#include "writer/scene_batches.hpp"

#include <cstddef>
#include <utility>

namespace corvane::writer {
namespace {

// The outline in `reply`, or none with the reason in `reason`.
std::optional<FilmOutline> accepted_outline(const std::string& reply, std::int64_t n,
                                            std::string& reason) {
    // Only a FormatError is turned into a reason and so leads to another try; other exceptions
    // pass through and end the film.
    try {
        return _norm_outline(parse_reply(reply), n);
    } catch (const FormatError& refused) {
        reason = refused.what();
        return std::nullopt;
    }
}

std::vector<std::string> first_session(const std::string& id) {
    return std::vector<std::string>(1, id);
}

}  // namespace

boost::asio::awaitable<FilmOutline> write_film(FilmIn f, Ask ask, FilmProgress& j) {
    // build_film_outline() derives its count the same way, so the number asked for and the number
    // the reply is checked against agree.
    const std::int64_t n = film_scene_count(f.count);
    j.stage = std::string(kOutlineStage);
    const std::string outline_request = build_film_outline(f);
    const std::string outline_name = outline_title(*f.idea);
    std::optional<FilmOutline> outline;
    std::string outline_session;
    // At most two requests with the same text: a first refusal goes round again, a second one
    // throws with the latest reason.
    for (int attempt = 1; !outline; ++attempt) {
        // Named before the wait. See docs/DEVELOPING.md, coroutine pitfalls.
        auto asking = ask(outline_request, outline_name);
        const Chat chat = co_await std::move(asking);
        std::string reason;
        outline = accepted_outline(chat.reply, n, reason);
        if (outline)
            outline_session = chat.session_id;
        else if (attempt == 2)
            throw api::HttpError(400, outline_refusal(reason));
    }
    j.result = std::move(outline);
    j.sessions = first_session(outline_session);
    // Refers into the progress record, so `j.result` must not be replaced or reset while the
    // batches are being written.
    FilmOutline& o = *j.result;
    const auto batches = film_batches(o);
    j.total = static_cast<std::int64_t>(batches.size());
    j.done = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const auto batch = batches[b];
        const std::int64_t first = batch.front().scene;
        const std::int64_t last = batch.back().scene;
        j.stage = batch_stage(first, last, b + 1, batches.size());
        const std::string title = batch_title(o.title, first, last);
        // Kept outside the attempts so the second reply adds to the first. If scene 5 of 4..6 is
        // missing after the first reply, only 5 needs asking for again.
        SceneWritings got;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto asked = scenes_to_ask(batch, got);
            if (asked.empty()) break;
            auto asking = ask(build_film_batch(f, o, asked), title);
            const Chat chat = co_await std::move(asking);
            // Recorded before the reply is read, so the conversation is listed even if reading it
            // fails.
            j.sessions->push_back(chat.session_id);
            read_scene_reply(parse_reply(chat.reply), got);
        }
        fill_batch(batch, got);
        // Raised after the batch is filled, so whoever sees the new count also finds its prompts.
        j.done = static_cast<std::int64_t>(b + 1);
    }
    j.warn = missing_prompts_warning(o);
    db::log(film_done_log(o));
    // `o` is a reference, so this returns a copy and the record keeps its own outline.
    co_return o;
}

}  // namespace corvane::writer
