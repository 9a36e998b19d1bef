/*
 * Runs each merge on its own thread and publishes its progress through a record table that callers
 * read as copies. A job enters its record first, then its thread probes the inputs, encodes each
 * into a uniform part, joins the parts by stream copy and moves the result into place. Encoding
 * accounts for the first 95 percent of progress and the finished move sets 100. Failures travel as
 * exceptions up to the thread's outer function, which turns them into error text, removes the work
 * folder, calls the end callback and marks the record settled last.
 */
#include "merger/merge_job.hpp"

#include "ffmpeg/run.hpp"
#include "merger/work_folders.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::merger {
namespace {

namespace fs = std::filesystem;
using ffmpeg::run_ff;

// One lock guards the table and every record in it.
struct Jobs {
    std::mutex mutex;
    std::map<std::string, MergeJob> records;
};

Jobs& jobs() {
    static Jobs* table = new Jobs;  // never destroyed: readers may come until the very end
    return *table;
}

// Runs the change while the table's lock is held, so it must be short and must not call job() or
// update() itself: the mutex is not recursive. The record has to exist already, as at() throws for
// an unknown id.
template <class Change>
void update(const std::string& id, Change&& change) {
    std::lock_guard lock(jobs().mutex);
    change(jobs().records.at(id));
}

// The job threads, owned so that none outlives what it uses; joined at shut-down.
class Workers {
public:
    ~Workers() { stop_all(); }

    void add(std::function<void(std::stop_token)> body) {
        std::lock_guard lock(mutex_);
        // Drops the threads of ended jobs so the list doesn't grow with every merge. Erasing joins
        // the thread, but its flag is set as its last act, so the join hardly waits while the lock
        // is held.
        std::erase_if(threads_, [](const Worker& w) { return w.finished->load(); });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::jthread([body = std::move(body), finished](std::stop_token stop) {
                                body(stop);
                                finished->store(true);
                            }),
                            finished});
    }

    void stop_all() {
        std::list<Worker> running;
        {
            // The threads are taken out under the lock and joined outside it, so a job that calls
            // add() while winding down can't deadlock with this wait.
            std::lock_guard lock(mutex_);
            running.swap(threads_);
        }
        // All are asked to stop before the first is joined, so they wind down side by side rather
        // than one after another.
        for (auto& w : running)
            w.thread.request_stop();
        running.clear();  // joins
    }

private:
    struct Worker {
        std::jthread thread;
        // Shared with the thread's own closure: members are destroyed in reverse order, so this
        // reference goes before the jthread joins, while the thread may still have to set the
        // flag.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex_;
    std::list<Worker> threads_;
};

Workers& workers() {
    static Workers owned;
    return owned;
}

// Thrown to leave merge() on a stop request. It doesn't derive from std::exception, so work() can
// tell it from a failure and writes no error text for it.
struct Stopped {};

std::string file_name(const std::string& path) {
    return fs::path(path).filename().string();
}

// Writes bare file names, which ffmpeg's concat reader resolves against the list's own folder, so
// the list must lie beside the parts. The names come from part_name() and hold no quote that would
// need escaping.
void write_list(const fs::path& list_file, const std::vector<fs::path>& parts) {
    std::ofstream list(list_file, std::ios::binary);
    for (const auto& part : parts)
        list << "file '" << part.filename().string() << "'\n";
    // Closing flushes the buffer, so the check after it also catches a write that fails only at
    // the end, as on a full disk.
    list.close();
    if (!list) throw std::runtime_error("cannot write " + list_file.string());
}

// An output under 1000 bytes counts as not made, even when the tool reported success.
bool is_part_made(const fs::path& part) {
    std::error_code ec;
    return fs::is_regular_file(part, ec) && fs::file_size(part, ec) >= 1000;
}

// Steps that end the job: every failure throws the record's error text.
void merge(const std::string& id, const std::vector<std::string>& files, const std::string& out,
           std::stop_token stop, fs::path& temp_folder) {
    const auto ff = ffmpeg_path();
    if (!ff) throw Error("Không tìm thấy ffmpeg (cần file bin/ffmpeg.exe cạnh app)");
    if (files.empty()) throw Error("Chưa có video nào để ghép");

    std::vector<ProbeInfo> infos;
    for (const auto& file : files)
        infos.push_back(probe(*ff, file));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!infos[i].w || *infos[i].w == 0) {
            throw Error("Video \"" + file_name(files[i]) +
                        "\" bị hỏng hoặc không đọc được — bỏ video này ra rồi ghép lại");
        }
    }
    double total = 0;
    for (const auto& info : infos)
        total += info.dur;
    // Keeps the progress division defined when no input reports a length.
    if (total == 0) total = 1;
    const auto [W, H] = target_size(infos[0]);
    const int F = target_fps(infos[0]);

    const fs::path target = fs::absolute(out);
    fs::create_directories(target.parent_path());
    // Handed out through the reference as soon as it exists, so work() can remove the folder
    // whichever later step throws.
    temp_folder = util::files::make_temp_folder(target.parent_path(), WORK_FOLDER_PREFIX);

    double elapsed = 0;
    std::vector<fs::path> parts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path dst = temp_folder / part_name(i);
        const double base = elapsed;
        // Turns the time within this input into progress over all of them. With inputs of 10 and
        // 30 seconds, second 15 of the second one gives (10 + 15) / 40 * 95 = 59.375, shown as 59.
        // A time past the probed length is capped at 95.
        const auto on_time = [&](double t) {
            // Some builds report negative times at first; the bar never moves back.
            const double done = (base + std::max(t, 0.0)) / total * 95;
            const int percent = std::min(95, static_cast<int>(std::floor(done)));
            update(id, [&](MergeJob& job) { job.progress = std::max(job.progress, percent); });
        };
        const auto run =
            run_ff(norm_cmd(*ff, files[i], infos[i], W, H, F, dst.string()), on_time, stop);
        // Tested before the exit code, so that a tool ended by the stop isn't reported as a broken
        // video.
        if (stop.stop_requested()) throw Stopped{};
        if (run.exit_code != 0 || !is_part_made(dst)) {
            throw Error("Video thứ " + std::to_string(i + 1) + " (\"" + file_name(files[i]) +
                        "\") bị hỏng, không ghép được — bỏ video này ra rồi ghép lại. Chi tiết: " +
                        run.error_tail);
        }
        parts.push_back(dst);
        elapsed += infos[i].dur;
    }

    const fs::path list_file = temp_folder / LIST_FILE;
    write_list(list_file, parts);
    // Joined beside the parts, on the target's file system, and moved into place only when
    // whole.
    util::files::NewFile joined(temp_folder, target.extension().string());
    const auto run = run_ff(join_cmd(*ff, list_file.string(), joined.path().string()), {}, stop);
    if (stop.stop_requested()) throw Stopped{};
    std::error_code ec;
    // The size is read first because that call sets ec. A failed file_size returns the largest
    // value, which would pass the test above zero without the second half.
    const bool written = fs::file_size(joined.path(), ec) > 0 && !ec;
    if (run.exit_code != 0 || !written) throw Error("Nối video lỗi: " + run.error_tail);
    if (!joined.commit(target)) {
        throw Error("Đã có file \"" + target.filename().string() + "\", không ghi đè lên được");
    }
    update(id, [&](MergeJob& job) {
        job.state = "done";
        job.progress = 100;
        job.duration = total;
    });
}

void work(const std::string& id, const std::vector<std::string>& files, const std::string& out,
          const OnDone& on_done, std::stop_token stop) {
    // Stays empty when merge() fails before making its folder, and then there is nothing to
    // remove. By the time of the removal merge() has returned, so its NewFile object is already
    // destroyed.
    fs::path temp_folder;
    try {
        merge(id, files, out, stop, temp_folder);
    } catch (const Stopped&) {
    } catch (const std::exception& e) {
        update(id, [&](MergeJob& job) {
            job.state = "error";
            job.error = e.what();
        });
    }
    if (!temp_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(temp_folder, ignored);
    }
    if (stop.stop_requested()) return;  // the program is closing: nobody waits for the outcome
    update(id, [](MergeJob& job) { job.ended = util::clock::now(); });
    if (on_done) {
        try {
            // Passes a copy taken under the lock and calls with the lock released, so the callback
            // may itself query jobs. A throw here turns even a "done" record into "error",
            // although the joined file is already in place.
            on_done(*job(id));
        } catch (const std::exception& e) {
            update(id, [&](MergeJob& job) {
                job.state = "error";
                job.error = std::string("Lưu kết quả lỗi: ") + e.what();
            });
        }
    }
    // Comes after the callback and its possible error, so a reader who waits for this flag can't
    // see a state that changes later.
    update(id, [](MergeJob& job) { job.settled = true; });
}

}  // namespace

boost::json::object MergeJob::to_json() const {
    boost::json::object record;
    record["id"] = id;
    record["state"] = state;
    record["progress"] = progress;
    record["out"] = out;
    record["error"] = error;
    record["n"] = n;
    record["started"] = started;
    // A success sets the duration before the end time.
    if (duration) record["duration"] = *duration;
    if (ended) record["ended"] = *ended;
    return record;
}

std::string start(const std::vector<std::string>& files, const std::string& out, OnDone on_done) {
    const std::string id = util::uuid_hex().substr(0, 10);
    {
        // The record is filled before the thread is added: the job's first update() would throw if
        // its id were not in the table yet.
        std::lock_guard lock(jobs().mutex);
        MergeJob& job = jobs().records[id];
        job.id = id;
        job.state = "running";
        job.out = out;
        job.n = static_cast<int>(files.size());
        job.started = util::clock::now();
    }
    // Everything is captured by value, since the thread runs on after the caller's arguments are
    // gone.
    workers().add([id, files, out, on_done = std::move(on_done)](std::stop_token stop) {
        work(id, files, out, on_done, stop);
    });
    return id;
}

std::optional<MergeJob> job(const std::string& id) {
    std::lock_guard lock(jobs().mutex);
    const auto found = jobs().records.find(id);
    if (found == jobs().records.end()) return std::nullopt;
    return found->second;
}

void stop_all() {
    workers().stop_all();
}

// Rounds down, so 1921x1081 becomes 1920x1080. The yuv420p format that norm_cmd() asks for halves
// the colour planes both ways and needs even sides.
std::pair<int, int> target_size(const ProbeInfo& first) {
    const int w = first.w.value_or(0);
    const int h = first.h.value_or(0);
    return {w - w % 2, h - h % 2};
}

// A rate of 23.976 gives 24, 120 gives 60 and 5 gives 12; 24.5 gives 24 while 25.5 gives 26.
int target_fps(const ProbeInfo& first) {
    double fps = first.fps && *first.fps != 0 ? *first.fps : 24;
    fps = std::min(std::max(fps, 12.0), 60.0);
    return static_cast<int>(std::nearbyint(fps));  // halfway goes to the even neighbour
}

// All parts must leave here with the same codecs, frame size, rate, time scale and sound layout,
// because join_cmd() copies the streams without encoding. Changing a setting for some inputs only
// would break the join.
std::vector<std::string> norm_cmd(const std::string& ff, const std::string& src,
                                  const ProbeInfo& inf, int W, int H, int fps,
                                  const std::string& dst) {
    const std::string w = std::to_string(W);
    const std::string h = std::to_string(H);
    const std::string f = std::to_string(fps);
    std::vector<std::string> cmd = {ff,
                                    "-hide_banner",
                                    "-y",
                                    "-threads",
                                    "2",
                                    "-err_detect",
                                    "ignore_err",
                                    "-fflags",
                                    "+discardcorrupt",
                                    "-i",
                                    fs::absolute(src).string()};
    // An input without sound gets a silent track as a second input, so that every part has one
    // audio stream. The -t stands before its -i and so limits the otherwise endless silence, to at
    // least 0.1 seconds. The audio is then mapped from input 1 instead of 0.
    if (!inf.audio) {
        char length[32];
        std::snprintf(length, sizeof length, "%.3f", std::max(0.1, inf.dur));
        cmd.insert(cmd.end(), {"-f", "lavfi", "-t", length, "-i", "anullsrc=r=44100:cl=stereo"});
    }
    cmd.insert(cmd.end(), {"-map", "0:v:0", "-map", inf.audio ? "0:a:0" : "1:a:0"});
    // Scales the picture to fit inside the frame and centres it on black: 640x480 in a 1920x1080
    // target becomes 1440x1080 with bars of (1920 - 1440) / 2 = 240 pixels on each side.
    cmd.insert(
        cmd.end(),
        {"-vf", "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" +
                    h + ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=" + f + ",format=yuv420p"});
    cmd.insert(cmd.end(), {"-af",
                           "aresample=44100,aformat=sample_rates=44100:channel_layouts=stereo",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-crf",
                           "19",
                           "-r",
                           f,
                           "-video_track_timescale",
                           "90000",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "160k",
                           "-ar",
                           "44100",
                           "-ac",
                           "2",
                           "-shortest",
                           "-progress",
                           "pipe:1",
                           "-nostats",
                           fs::absolute(dst).string()});
    return cmd;
}

std::vector<std::string> join_cmd(const std::string& ff, const std::string& list_file,
                                  const std::string& out) {
    // The container follows from the extension of `out`, which is why merge() gives its temporary
    // file the target's extension.
    return {ff,
            "-hide_banner",
            "-y",
            "-f",
            "concat",
            "-safe",
            "0",
            "-i",
            fs::absolute(list_file).string(),
            "-c",
            "copy",
            "-movflags",
            "+faststart",
            "-progress",
            "pipe:1",
            "-nostats",
            fs::absolute(out).string()};
}

}  // namespace corvane::merger
