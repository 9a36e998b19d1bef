#pragma once

// POST /api/am/merge: chosen conversation videos joined into one MP4 in the folder
// "All_Media" of the output folder by a background merge job, whose id the page follows at
// GET /api/merge/{jid}. The output name is held in the process-wide reservation of merges
// until the job ends.

#include "allmedia/media_browser.hpp"
#include "allmedia/media_cache.hpp"
#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::allmedia {

asio::awaitable<api::Response> merge(MediaBrowser& browser, MediaCache& cache,
                                     api::Request& request);

}  // namespace corvane::allmedia
