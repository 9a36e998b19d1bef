#include "api/leftovers.hpp"

#include "allmedia/media_browser.hpp"
#include "engine/muse/video_packing.hpp"
#include "merger/work_folders.hpp"
#include "paths.hpp"
#include "util/temp_files.hpp"
#include "worker/naming.hpp"

#include <filesystem>
#include <system_error>

namespace corvane::api {

namespace fs = std::filesystem;

void remove_leftovers() {
    const paths::Paths& p = paths::get();
    for (const fs::path& folder : {p.BASE, p.DATA, p.REFS, p.THUMBS, allmedia::cache_folder(),
                                   engine::muse::remix_cache_folder()}) {
        util::files::remove_temp_files(folder);
    }
    // Results, saves and merges go into the output folder's own folders; a link there leads
    // somewhere else, which is left alone.
    const fs::path root = worker::output_root();
    util::files::remove_temp_files(root);
    // A move into this folder copies folders across file systems under temporary names.
    util::files::remove_temp_folders(root);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!fs::is_directory(it->symlink_status(ignored))) continue;
        util::files::remove_temp_files(it->path());
        merger::remove_abandoned_work_folders(it->path());
    }
}

}  // namespace corvane::api
