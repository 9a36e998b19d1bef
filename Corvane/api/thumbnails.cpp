#include "api/thumbnails.hpp"

#include "ffmpeg/ffmpeg.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "util/sha1.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>

namespace corvane::api {
namespace {

constexpr std::chrono::seconds kFrameLimit{30};

// One making per cache entry at a time: later requests for the entry wait for the first and
// share its outcome, error included.
class Makings {
public:
    using Make = std::function<std::optional<fs::path>()>;

    std::optional<fs::path> run(const fs::path& entry, const Make& make) {
        std::shared_ptr<Making> making;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            auto& slot = running_[entry];
            if (!slot) {
                slot = std::make_shared<Making>();
                first = true;
            }
            making = slot;
        }
        if (first) {
            try {
                making->result = make();
            } catch (...) {
                making->error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                running_.erase(entry);
            }
            std::lock_guard lock(making->mutex);
            making->done = true;
            making->ended.notify_all();
        } else {
            std::unique_lock lock(making->mutex);
            making->ended.wait(lock, [&] { return making->done; });
        }
        if (making->error) std::rethrow_exception(making->error);
        return making->result;
    }

private:
    struct Making {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<fs::path> result;
        std::exception_ptr error;
    };
    std::mutex mutex_;
    std::map<fs::path, std::shared_ptr<Making>> running_;
};

Makings& makings() {
    static Makings* shared = new Makings;  // never destroyed: worker threads may still use it
    return *shared;
}

// The cached entry when it is there, else what `make` gives, made once however many ask.
std::optional<fs::path> cached(const fs::path& entry, const Makings::Make& make) {
    std::error_code ec;
    if (fs::exists(entry, ec)) return entry;
    return makings().run(entry, [&]() -> std::optional<fs::path> {
        // The entry may have been finished by a making that ended just before this one began.
        if (fs::exists(entry, ec)) return entry;
        return make();
    });
}

std::atomic<std::uint64_t> made{0};

std::counting_semaphore<3>& frame_gate() {
    static std::counting_semaphore<3>* gate = new std::counting_semaphore<3>(3);
    return *gate;
}

// Holds a permit of the frame gate.
struct Permit {
    Permit() { frame_gate().acquire(); }
    ~Permit() { frame_gate().release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

std::optional<fs::path> take_frame(const std::string& ff, const std::string& source, int width,
                                   const fs::path& entry) {
    const Permit permit;
    for (const char* seek : {"1", "0"}) {
        // A name of this attempt's own: FFmpeg writes it, and only a whole frame is renamed.
        util::files::TempFile temp(entry.parent_path(), "", ".tmp.jpg");
        const auto run = platform::run(
            {frame_command(ff, seek, source, width, temp.path().string())}, kFrameLimit);
        if (run.timed_out) {
            throw std::runtime_error("FFmpeg chạy quá " + std::to_string(kFrameLimit.count()) +
                                     " giây khi lấy ảnh xem trước");
        }
        std::error_code ec;
        if (fs::file_size(temp.path(), ec) > 0 && !ec) {
            temp.replace(entry);
            ++made;
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t thumbnails_made() {
    return made.load();
}

int thumb_width(std::int64_t w) {
    return static_cast<int>(std::clamp<std::int64_t>(w, 48, 800));
}

std::string thumb_key(std::string_view path, std::int64_t mtime, int width, bool video) {
    return std::string(path) + "|" + std::to_string(mtime) + "|" + std::to_string(width) +
           (video ? "|v" : "");
}

std::string thumb_file_name(std::string_view key) {
    return util::sha1_hex(key).substr(0, 20) + ".jpg";
}

fs::path thumb_of(const std::string& path, std::int64_t w) {
    const int width = thumb_width(w);
    const fs::path entry =
        paths::get().THUMBS /
        thumb_file_name(thumb_key(path, util::files::modified_ns(path), width, false));
    return *cached(entry, [&]() -> std::optional<fs::path> {
        const std::string jpeg =
            util::image::thumbnail_jpeg(util::files::read_whole(path), width, 2 * width, 82);
        util::files::TempFile(entry.parent_path(), jpeg, ".tmp.jpg").replace(entry);
        ++made;
        return entry;
    });
}

std::optional<fs::path> video_thumb(const std::string& path, std::int64_t w) {
    const int width = thumb_width(w);
    const fs::path entry =
        paths::get().THUMBS /
        thumb_file_name(thumb_key(path, util::files::modified_ns(path), width, true));
    std::error_code ec;
    if (fs::exists(entry, ec)) return entry;
    const auto ff = ffmpeg::ffmpeg_path();
    if (!ff) return std::nullopt;
    return cached(entry, [&] {
        return take_frame(*ff, fs::absolute(path).lexically_normal().string(), width, entry);
    });
}

std::vector<std::string> frame_command(const std::string& ff, const std::string& seek,
                                       const std::string& source, int width,
                                       const std::string& out) {
    return {ff,     "-v",   "error",     "-y", "-ss", seek,
            "-i",   source, "-frames:v", "1",  "-vf", "scale=" + std::to_string(width) + ":-2",
            "-q:v", "4",    out};
}

}  // namespace corvane::api
