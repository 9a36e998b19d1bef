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

#include <boost/describe/class.hpp>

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

Response thumbnail(const Request& request, const std::optional<fs::path>& file) {
    if (!file) throw HttpError(404);
    return file_reply(request, *file, "image/jpeg");
}

Response local_image(const Request& request) {
    const auto query = read_query<LocalImageQuery>(request);
    const std::string& path = *query.path;
    // Only regular files are ever served: a folder, a device or a pipe named like media is not.
    if (!util::files::names_regular_file(path) || !(is_image_name(path) || is_video_name(path))) {
        throw HttpError(404);
    }
    if (is_video_name(path))
        return thumbnail(request, video_thumb(path, query.w == 0 ? 240 : query.w));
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

Response output_thumb(const Request& request) {
    const auto query = read_query<ThumbQuery>(request);
    const auto file = output_file(resolved_output_root(), request.param("rel"));
    if (!file) throw HttpError(404);
    const std::string path = file->string();
    const bool video = util::files::lower_ascii(path).ends_with(".mp4");
    if (!video && !is_image_name(path)) throw HttpError(404);
    Response reply =
        thumbnail(request, video ? video_thumb(path, query.w) : thumb_of(path, query.w));
    reply.set_header("Cache-Control", "max-age=86400");
    return reply;
}

}  // namespace

void add_local_media_routes(Router& router) {
    router.add("GET", "/api/local-image", PlainHandler(local_image));
    router.add("GET", "/api/local-video", PlainHandler(local_video));
    router.add("GET", "/thumb/{rel:path}", PlainHandler(output_thumb));
}

}  // namespace corvane::api
