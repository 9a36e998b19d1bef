// Local media for the pages: the user's reference images and videos wherever they lie, and
// cached thumbnails of the output folder's files.
#include "api/local_media_routes.hpp"

#include "api/http/file_reply.hpp"
#include "api/http/media_type.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/media_kinds.hpp"
#include "api/output_folder.hpp"
#include "api/thumbnails.hpp"
#include "util/async.hpp"

#include <boost/describe/class.hpp>

#include <variant>

namespace corvane::api {

struct LocalImageQuery {
    Required<std::string> path;
    std::int64_t w = 0;
};
BOOST_DESCRIBE_STRUCT(LocalImageQuery, (), (path, w))

struct LocalVideoQuery {
    Required<std::string> path;
};
BOOST_DESCRIBE_STRUCT(LocalVideoQuery, (), (path))

struct ThumbQuery {
    std::int64_t w = 240;
};
BOOST_DESCRIBE_STRUCT(ThumbQuery, (), (w))

namespace {

namespace asio = boost::asio;

Response thumbnail(const Request& request, const std::optional<fs::path>& file) {
    if (!file) throw HttpError(404);
    return file_reply(request, *file, "image/jpeg");
}

// A video frame that is not in the cache yet.
struct FrameToMake {
    std::string path;
    std::int64_t w = 0;
};

// What a worker answers: the reply, or the frame still to make.
using Looked = std::variant<Response, FrameToMake>;

Looked video_frame(const Request& request, const std::string& path, std::int64_t w) {
    if (auto cached = cached_video_thumb(path, w)) return thumbnail(request, cached);
    return FrameToMake{path, w};
}

Looked local_image(const Request& request) {
    const auto query = read_query<LocalImageQuery>(request);
    const std::string& path = *query.path;
    // Only regular files are ever served: a folder, a device or a pipe named like media is not.
    if (!util::files::names_regular_file(path) || !(is_image_name(path) || is_video_name(path))) {
        throw HttpError(404);
    }
    if (is_video_name(path)) return video_frame(request, path, query.w == 0 ? 240 : query.w);
    if (query.w != 0) return thumbnail(request, thumb_of(path, query.w));
    return file_reply(request, path, media_type(path));
}

Response local_video(const Request& request) {
    const auto query = read_query<LocalVideoQuery>(request);
    if (!util::files::names_regular_file(*query.path) || !is_video_name(*query.path)) {
        throw HttpError(404);
    }
    return file_reply(request, *query.path, media_type(*query.path));
}

Looked output_thumb(const Request& request) {
    const auto query = read_query<ThumbQuery>(request);
    const auto file = output_file(resolved_output_root(), request.param("rel"));
    if (!file) throw HttpError(404);
    const std::string path = file->string();
    const bool video = util::files::lower_ascii(path).ends_with(".mp4");
    if (!video && !is_image_name(path)) throw HttpError(404);
    if (video) return video_frame(request, path, query.w);
    return thumbnail(request, thumb_of(path, query.w));
}

// Looks on a worker; a frame still to make waits for FFmpeg on the frame threads, so that
// however many frames are asked at once and however long FFmpeg takes, the workers stay free.
asio::awaitable<Response> answer(const MediaThreads& threads, Request& request,
                                 Looked (*look)(const Request&)) {
    auto first = [&request, look] { return look(request); };
    Looked looked = co_await util::run_blocking(threads.workers, first);
    if (auto* reply = std::get_if<Response>(&looked)) co_return std::move(*reply);
    auto make = [&request, frame = std::get<FrameToMake>(std::move(looked))] {
        return thumbnail(request, video_thumb(frame.path, frame.w));
    };
    co_return co_await util::run_blocking(threads.frames, std::move(make));
}

asio::awaitable<Response> output_thumb_reply(const MediaThreads& threads, Request& request) {
    Response reply = co_await answer(threads, request, output_thumb);
    reply.set_header("Cache-Control", "max-age=86400");
    co_return reply;
}

}  // namespace

void add_local_media_routes(Router& router, const MediaThreads& threads) {
    router.add("GET", "/api/local-image", LoopHandler([threads](Request& request) {
                   return answer(threads, request, local_image);
               }));
    router.add("GET", "/api/local-video", PlainHandler(local_video));
    router.add("GET", "/thumb/{rel:path}", LoopHandler([threads](Request& request) {
                   return output_thumb_reply(threads, request);
               }));
}

}  // namespace corvane::api
