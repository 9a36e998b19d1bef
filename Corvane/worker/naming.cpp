/*
 * Builds the names of output folders and result files, and gives video tasks their numbers. Free
 * text is first cleaned (slug_or for folders and merge results, prompt_title for video titles) and
 * then cut by bytes, since the name limit counts bytes while the text is UTF-8.
 * reserve_video_numbers joins the parts: it reads the queued tasks, takes the higher of the
 * numbers in the database and in the project's folder, and stores consecutive numbers from there.
 * It is the only function here that writes anything.
 */
#include "worker/naming.hpp"

#include "db/settings.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

namespace corvane::worker {
namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Canonical decomposition, with utf8proc's own allocation released.
std::u32string decomposed(std::string_view text) {
    // The temporary string lives until the call has returned, and supplies the terminating zero
    // that utf8proc_NFD reads up to.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> out(
        utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(std::string(text).c_str())),
        &std::free);
    // Null comes back for text that utf8proc refuses, such as invalid UTF-8. Undecomposed, a
    // marked letter is no ASCII letter, so slug_or treats it as a gap.
    if (!out) return util::utf8::to_u32(text);
    return util::utf8::to_u32(reinterpret_cast<const char*>(out.get()));
}

bool is_removed_from_title(char32_t c) {
    return c < 0x20 || std::u32string_view(U"\\/:*?\"<>|#%").find(c) != std::u32string_view::npos;
}

// The number that a leading "<digits>. " gives, or -1. Very long numbers stay at the largest
// value, which no project reaches.
std::int64_t leading_number(std::string_view name) {
    std::size_t i = 0;
    std::int64_t value = 0;
    while (i < name.size() && is_digit(name[i])) {
        const int digit = name[i] - '0';
        // The limit is tested before multiplying, because signed overflow is undefined. Once at
        // the largest value, further digits keep it there.
        value = value > (std::numeric_limits<std::int64_t>::max() - digit) / 10
                    ? std::numeric_limits<std::int64_t>::max()
                    : value * 10 + digit;
        ++i;
    }
    // Both the full stop and the space are needed: "12. Sea.mp4" gives 12, "12.mp4" gives -1.
    if (i == 0 || name.substr(i, 2) != ". ") return -1;
    return value;
}

// What an image's name adds after its project folder's name: "_", the task number (up to 19
// digits) and "_" with the file's position (up to 10 digits).
constexpr std::size_t kImageNumberBytes = 31;

// The longest start of `text` of at most `max` bytes that ends between two characters.
std::string cut_bytes(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // text[end] is a real byte, as the text is longer than `max`. "aé" has 3 bytes; cut to 2,
    // `end` steps back from the second byte of "é" to 1 and leaves "a".
    std::size_t end = max;
    // The first byte left out must start a character, not continue one (10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

// Without spaces and full stops at either end.
std::string trim_title(std::string_view text) {
    const auto first = text.find_first_not_of(" .");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" .") - first + 1));
}

std::string safe_extension(std::string text) {
    text = util::files::lower_ascii(text);
    // One bad character refuses the whole text: "svg+xml" gives "bin". NAME_SUFFIX_BYTES counts on
    // the limit of 10.
    const bool ok = !text.empty() && text.size() <= 10 &&
                    std::all_of(text.begin(), text.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c); });
    return ok ? text : "bin";
}

}  // namespace

bool counts_as_video(std::string_view name) {
    const std::string lower = util::files::lower_ascii(name);
    return std::any_of(VIDEO_EXT.begin(), VIDEO_EXT.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

fs::path output_root() {
    return output_root_for(db::get_setting("output_dir"));
}

fs::path output_root_for(std::string_view setting) {
    return setting.empty() ? paths::get().DEFAULT_OUTPUT : fs::path(setting);
}

std::string fit_name(std::string_view name, std::size_t added) {
    // The test keeps the unsigned subtraction from wrapping; from 255 added bytes on, the name
    // comes out empty.
    return cut_bytes(name, added < NAME_MAX_BYTES ? NAME_MAX_BYTES - added : 0);
}

std::string slug(std::string_view name) {
    return slug_or(name, NO_PROJECT_FOLDER);
}

std::string project_folder(std::string_view project_name) {
    // Leaves 255 - 31 - 25 = 199 bytes for the folder name.
    return fit_name(slug(project_name), kImageNumberBytes + NAME_SUFFIX_BYTES);
}

std::string local_stamp(std::time_t at) {
    std::tm local{};
    ::localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

std::string merge_base_name(const std::string& name, std::time_t at) {
    // A name such as "!!!" is not blank, so it gives slug's fallback and not a time stamp.
    if (!util::utf8::strip(name).empty()) return fit_name(slug(name));
    return "ghep_" + local_stamp(at);
}

std::string slug_or(std::string_view name, std::string_view fallback) {
    std::string plain;
    plain.reserve(name.size());
    for (char32_t c : util::utf8::to_u32(name)) {
        // These two letters have no canonical decomposition, so they would otherwise end up as
        // gaps.
        if (c == U'đ') c = U'd';
        if (c == U'Đ') c = U'D';
        util::utf8::append(plain, c);
    }
    std::string out;
    bool in_gap = false;
    for (char32_t c : decomposed(plain)) {
        // Marks are skipped without opening a gap, so "Phở bò" gives "Pho_bo".
        if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN) continue;
        if (is_ascii_alnum(c)) {
            // A gap is written only once a later letter or digit needs it, which keeps "_" off
            // both ends.
            if (in_gap && !out.empty()) out += '_';
            out += static_cast<char>(c);
            in_gap = false;
        } else {
            in_gap = true;
        }
    }
    return out.empty() ? std::string(fallback) : out;
}

std::string prompt_title(std::string_view prompt, std::size_t n, std::size_t max_bytes) {
    std::u32string folded;
    bool in_space = false;
    for (char32_t c : util::utf8::to_u32(prompt)) {
        if (util::utf8::is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !folded.empty()) folded += U' ';
        folded += c;
        in_space = false;
    }
    // Cut before the removal below, so refused characters still use up part of `n`. The min
    // matters: a larger size would pad the text with zero characters.
    folded.resize(std::min(folded.size(), n));

    std::u32string kept;
    for (char32_t c : folded) {
        if (is_removed_from_title(c)) continue;
        // Removal can bring two spaces together: "a / b" gives "a b".
        if (c == U' ' && !kept.empty() && kept.back() == U' ') continue;
        kept += c;
    }
    std::string title = trim_title(util::utf8::from_u32(kept));
    // Trimmed again, as the cut can expose a space or full stop at the end.
    if (title.size() > max_bytes) title = trim_title(cut_bytes(title, max_bytes));
    return title.empty() ? "video" : title;
}

std::int64_t next_video_no(const fs::path& folder_path) {
    std::int64_t largest = 0;
    // Names like "<folder>_001" are counted, their digits not read. Three of them beside a highest
    // "2. " name give max(2, 3) + 1 = 4.
    std::int64_t old_style = 0;
    const std::string prefix = folder_path.filename().string() + "_";
    std::error_code error;
    fs::directory_iterator it(folder_path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("list", folder_path, error);
    }
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!counts_as_video(name)) continue;
        const std::int64_t number = leading_number(name);
        if (number >= 0) {
            largest = std::max(largest, number);
        } else if (name.starts_with(prefix)) {
            const std::string_view rest = std::string_view(name).substr(prefix.size());
            if (rest.size() >= 3 && std::all_of(rest.begin(), rest.begin() + 3, is_digit)) {
                ++old_style;
            }
        }
    }
    // Catches a listing that broke off midway: a partial one could miss the highest number and
    // lead to one already used.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("list", folder_path, error);
    }
    return std::max(largest, old_style) + 1;
}

std::string project_folder_name(std::string_view project_id) {
    const auto project = db::one("SELECT name FROM projects WHERE id=?", {project_id});
    return project ? project_folder(project->text("name")) : std::string(NO_PROJECT_FOLDER);
}

void reserve_video_numbers() {
    const auto rows = db::q(
        "SELECT id, project_id FROM tasks WHERE status=? AND kind IN ('video','remix') "
        "AND origin='muse' AND out_no IS NULL ORDER BY project_id, seq",
        {db::task_state::queued});
    // The dispatcher calls this on every pass; with nothing to number, no folder is listed.
    if (rows.empty()) return;
    const fs::path root = output_root();
    std::string project;
    std::int64_t last = 0;
    for (const auto& row : rows) {
        // Rows come sorted by project, so each project's folder is listed once per call.
        if (row.text("project_id") != project) {
            project = row.text("project_id");
            const auto reserved =
                db::one("SELECT MAX(out_no) m FROM tasks WHERE project_id=?", {project});
            // MAX gives a row even when no task has a number; its value is then NULL and counts as
            // 0.
            const std::int64_t highest = reserved->opt_integer("m").value_or(0);
            // Reserved numbers may have no file yet, and files may have no task, so both count.
            // With 7 reserved and 5 free next in the folder, max(7, 4) = 7 and the first task gets
            // 8.
            last = std::max(highest, next_video_no(root / project_folder_name(project)) - 1);
        }
        db::update("tasks", row.text("id"), {{"out_no", ++last}});
    }
}

std::string subtype_extension(std::string_view mime) {
    const auto slash = mime.rfind('/');
    // "video/quicktime" gives "quicktime"; parameters, as in "video/webm;codecs=vp9", bring in
    // refused characters and give "bin".
    return safe_extension(
        std::string(slash == std::string_view::npos ? mime : mime.substr(slash + 1)));
}

std::string extension_for(std::string_view mime) {
    if (mime.starts_with("image/")) return "png";
    // Searched anywhere in the type, so parameters after "mp4" do no harm.
    if (mime.find("mp4") != std::string_view::npos) return "mp4";
    return subtype_extension(mime);
}

}  // namespace corvane::worker
