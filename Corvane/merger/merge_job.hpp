#pragma once

// Merge jobs: many videos joined into one file in the background, each input normalised to a
// common frame size, frame rate and sound layout first, then the parts joined by stream copy.

#include "ffmpeg/ffmpeg.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::merger {

// The FFmpeg toolkit, shared with the reference packing, under the names merges use.
using ffmpeg::CREATE_NO_WINDOW;
using ffmpeg::ffmpeg_path;
using ffmpeg::probe;
using ffmpeg::ProbeInfo;

// The public record of one job. `ended` and `duration` are absent until set.
struct MergeJob {
    std::string id;
    std::string state;  // "running", "done" or "error"
    int progress = 0;
    std::string out;
    std::string error;
    int n = 0;
    double started = 0;
    std::optional<double> ended;
    std::optional<double> duration;
    // Set once the end callback has returned (or there was none): only then are `state` and
    // `error` final. Not part of the public record.
    bool settled = false;

    // The fields that are set, in the record's order.
    boost::json::object to_json() const;
};

// Called once on the job's thread when the job has ended, with the record as it stands.
// If it throws, the job ends "error" with "Lưu kết quả lỗi: " and the error's text.
using OnDone = std::function<void(const MergeJob&)>;

// Starts a job joining `files` in order into `out` and returns its id at once; every problem
// shows in the record. The result appears at `out` only when the job succeeds, and never
// replaces a file that is already there. An empty `on_done` is skipped.
std::string start(const std::vector<std::string>& files, const std::string& out, OnDone on_done);

// A copy of a job's record, or nullopt for an unknown id.
std::optional<MergeJob> job(const std::string& id);

// Stops every running job (their tools are killed, their temporary files removed, their
// callbacks not called) and waits for their threads. For the program's shut-down.
void stop_all();

// The target frame of the first input: both sides made even.
std::pair<int, int> target_size(const ProbeInfo& first);
// The target frame rate: 24 when unknown, kept within 12 to 60, rounded half to even.
int target_fps(const ProbeInfo& first);

// The command that normalises one input into the part `dst`.
std::vector<std::string> norm_cmd(const std::string& ff, const std::string& src,
                                  const ProbeInfo& inf, int W, int H, int fps,
                                  const std::string& dst);

// The command that joins the parts listed in `list_file` into `out` by stream copy.
std::vector<std::string> join_cmd(const std::string& ff, const std::string& list_file,
                                  const std::string& out);

}  // namespace corvane::merger
