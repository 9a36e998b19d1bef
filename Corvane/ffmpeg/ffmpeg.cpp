/*
 * Finds an FFmpeg executable and reads a video's size, frame rate, length and audio presence from
 * what it prints. ffmpeg_path walks the candidate list and takes the first regular file; a PATH
 * search without a hit adds an empty string, which that check passes over. probe runs the tool on
 * one input and hands its error text to parse_probe, which searches it with regular expressions
 * and leaves the defaults where nothing matches.
 */
#include "ffmpeg/ffmpeg.hpp"

#include "paths.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"

#include <boost/regex.hpp>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace corvane::ffmpeg {
namespace {

namespace fs = std::filesystem;

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The command search for "ffmpeg": each PATH folder in turn, the first executable file.
std::string search_path(std::string_view name) {
    const char* path_env = std::getenv("PATH");
    std::string_view folders = path_env ? path_env : "";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        // An empty PATH part stands for the current folder: ":/usr/bin" looks in "." first.
        const std::string_view folder = folders.substr(0, colon);
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (util::files::is_executable(candidate)) {
            return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return "";
}

double read_real(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The patterns let digits and dots through in any mix, so the whole text must be used up:
    // "1.2.3" stops after "1.2" and throws.
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument("could not convert string to float: '" + text + "'");
    }
    return value;
}

int read_int(const std::string& digits) {
    int value = 0;
    // The result is not checked: the size pattern passes two to five digits, at most 99999, which
    // fits an int.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

}  // namespace

std::vector<std::string> ffmpeg_candidates() {
    const auto& p = paths::get();
    return {(p.BASE / "bin" / kToolFile).string(),
            (p.RES / "bin" / kToolFile).string(),
            search_path("ffmpeg"),
            "C:\\FFMPEG\\bin\\ffmpeg.exe",
            "/opt/homebrew/bin/ffmpeg",
            "/usr/local/bin/ffmpeg"};
}

std::optional<std::string> ffmpeg_path() {
    for (const auto& candidate : ffmpeg_candidates()) {
        if (is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

ProbeInfo parse_probe(std::string_view error_text) {
    static const boost::regex duration(R"(Duration: ([0-9]+):([0-9]+):([0-9.]+))");
    // The size after the first ", " on a "Video: " line; never crosses a line end.
    static const boost::regex size(R"(Video: [^\r\n]*?, ([0-9]{2,5})x([0-9]{2,5}))");
    static const boost::regex rate(R"(([0-9.]+) fps)");

    ProbeInfo info;
    info.audio = error_text.find(" Audio: ") != std::string_view::npos;
    boost::match_results<std::string_view::const_iterator> m;
    const auto begin = error_text.begin();
    const auto end = error_text.end();
    if (boost::regex_search(begin, end, m, duration)) {
        // "Duration: 00:01:30.50" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 seconds; "Duration: N/A"
        // does not match and leaves 0.
        info.dur = read_real(m[1]) * 3600 + read_real(m[2]) * 60 + read_real(m[3]);
    }
    // The ", " and the two-digit minimum keep a codec tag such as "0x31637661" from passing for a
    // size.
    if (boost::regex_search(begin, end, m, size)) {
        info.w = read_int(m[1]);
        info.h = read_int(m[2]);
    }
    if (boost::regex_search(begin, end, m, rate)) info.fps = read_real(m[1]);
    return info;
}

ProbeInfo probe(const std::string& ff, const std::string& path) {
    // An absolute path can never be taken for a protocol such as "concat:" or "http:".
    const std::string input = fs::absolute(path).string();
    const auto finished = platform::run({{ff, "-hide_banner", "-i", input}});
    return parse_probe(finished.err);
}

}  // namespace corvane::ffmpeg
