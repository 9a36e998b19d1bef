/*
 * Makes thumbnail files with FFmpeg and keeps threads from making the same cache entry side by
 * side. make_once looks for a finished file and otherwise goes through Makings, where the first
 * caller for an entry does the work and later ones wait for its outcome. take_frame does the
 * FFmpeg part: under one of three program-wide permits it tries the seek times in turn, writes to
 * a temporary file and moves a non-empty result into place.
 */
#include "ffmpeg/frame_thumb.hpp"

#include "platform/process.hpp"
#include "util/files.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>

namespace corvane::ffmpeg {
namespace {

// mutex_ guards only the map and is not held while make runs, so different entries are made in
// parallel. The key is the path as spelled: "a/./b" and "a/b" are two entries. make must not ask
// for its own entry again, as it would wait for itself.
class Makings {
public:
    std::optional<fs::path> run(const fs::path& entry,
                                const std::function<std::optional<fs::path>()>& make) {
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
                // Taken out before the waiters wake, so a later request starts a new making. The
                // waiters' shared pointers keep this one alive.
                running_.erase(entry);
            }
            std::lock_guard lock(making->mutex);
            // result and error are set before done, and done changes under the lock, so a waiter
            // that sees it may read both.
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

using FrameGate = std::counting_semaphore<3>;

// One gate for every frame thumbnail of the program.
FrameGate& frame_gate() {
    static auto* gate = new FrameGate(3);  // never destroyed: worker threads may hold it
    return *gate;
}

// Holds a permit of the frame gate.
class Permit {
public:
    Permit() { frame_gate().acquire(); }
    ~Permit() { frame_gate().release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

}  // namespace

std::optional<fs::path> cached(const fs::path& entry) {
    std::error_code ec;
    const auto size = fs::file_size(entry, ec);
    // file_size gives the largest value on failure, so the error code must be looked at too.
    if (ec || size == 0) return std::nullopt;
    return entry;
}

std::optional<fs::path> make_once(const fs::path& entry,
                                  const std::function<std::optional<fs::path>()>& make) {
    if (auto made = cached(entry)) return made;
    return makings().run(entry, [&]() -> std::optional<fs::path> {
        // A making that ended just before this one began may have finished the entry.
        if (auto made = cached(entry)) return made;
        return make();
    });
}

std::optional<fs::path> take_frame(const std::string& ff, const std::string& source, int width,
                                   const fs::path& entry, const FrameTries& tries) {
    // Held through all tries and given back on a throw as well. Waiting for it does not count
    // towards tries.limit, which each run gets in full.
    const Permit permit;
    for (const auto& seek : tries.seeks) {
        // A name of this attempt's own: FFmpeg writes it, and only a whole frame is renamed.
        util::files::TempFile temp(entry.parent_path(), "", ".tmp.jpg");
        const auto run = platform::run(
            {frame_command(ff, seek, source, width, temp.path().string())}, tries.limit);
        if (run.timed_out) {
            throw std::runtime_error("FFmpeg chạy quá " + std::to_string(tries.limit.count()) +
                                     " giây khi lấy ảnh xem trước");
        }
        std::error_code ec;
        if (fs::file_size(temp.path(), ec) > 0 && !ec) {
            temp.replace(entry);
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<std::string> frame_command(const std::string& ff, const std::string& seek,
                                       const std::string& source, int width,
                                       const std::string& out) {
    // -ss before -i seeks in the input instead of decoding up to that time. The -2 makes FFmpeg
    // work out an even height from the aspect ratio: width 320 turns 1920x1080 into 320x180.
    return {ff,     "-v",   "error",     "-y", "-ss", seek,
            "-i",   source, "-frames:v", "1",  "-vf", "scale=" + std::to_string(width) + ":-2",
            "-q:v", "4",    out};
}

}  // namespace corvane::ffmpeg
