#pragma once

// What the page makes of a cached conversation file: a JPEG thumbnail beside the cache file,
// a copy in the reference folder, and one frame of a video as a JPEG in the reference folder.
// FFmpeg runs on the worker threads.

#include "allmedia/media_cache.hpp"
#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::allmedia {

// The thumbnail width: `w` kept within 120 to 720.
int thumb_width(std::int64_t w);
// The thumbnail of a cache file: "<cache file without extension>_t<width>.jpg".
std::filesystem::path thumb_file(const std::filesystem::path& cache_file, int width);
// The seek argument of a frame grab: the larger of 0 and `t`, with three decimals.
std::string frame_seek(double t);

// A copy of `src` in the reference folder under a new id and the extension of `src`.
std::filesystem::path _local_copy(const std::filesystem::path& src);

// FFmpeg's path, looked up on the worker threads; HTTP 400 "Không tìm thấy ffmpeg trên máy"
// when there is none.
asio::awaitable<std::string> find_ffmpeg(MediaBrowser& browser);

// GET /api/am/thumb; a frame still to make waits for FFmpeg on `frames`.
asio::awaitable<api::Response> thumb(MediaBrowser& browser, MediaCache& cache,
                                     asio::any_io_executor frames, api::Request& request);
// POST /api/am/localize.
asio::awaitable<api::Response> localize(MediaBrowser& browser, MediaCache& cache,
                                        api::Request& request);
// POST /api/am/frame.
asio::awaitable<api::Response> frame(MediaBrowser& browser, MediaCache& cache,
                                     api::Request& request);

}  // namespace corvane::allmedia
