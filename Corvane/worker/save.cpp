// Saving one result file under its numbered name in the project's folder.
#include "worker/runner.hpp"

#include "db/store.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "worker/naming.hpp"

#include <cstdio>

namespace corvane::worker {
namespace {

// Writes `data` as "<stem>.<ext>" in the project folder, or, when that name is taken, as
// "<stem>_lan2.<ext>", "<stem>_lan3.<ext>" and so on; the rename never replaces a file, so
// concurrent saves and merges cannot take the same name. Gives the chosen file name.
std::string write_free(const fs::path& root, const fs::path& folder, const std::string& stem,
                       const std::string& ext, std::string_view data) {
    util::files::TempFile temp(folder, data);
    for (int attempt = 1;; ++attempt) {
        const std::string name =
            stem + (attempt == 1 ? "" : "_lan" + std::to_string(attempt)) + "." + ext;
        const fs::path target = folder / name;
        if (!util::files::is_inside(target, root)) {
            throw Error("Tên file kết quả nằm ngoài thư mục lưu: " + name);
        }
        if (temp.move_to(target)) return name;
    }
}

std::string zero_padded(std::int64_t seq) {
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(seq));
    return text;
}

}  // namespace

std::string Runner::_save(const db::TaskRow& t, int idx, std::string_view data,
                          std::string_view mime) {
    const std::string folder_name = project_folder_name(t.text("project_id"));
    const fs::path root = output_root();
    const fs::path folder = root / folder_name;
    fs::create_directories(folder);
    const std::string entry_prefix = folder_name + "/";

    if (mime.starts_with("image/")) {
        std::string stem = folder_name + "_" + zero_padded(t.integer("seq"));
        if (idx != 0) stem += "_" + std::to_string(idx + 1);
        try {
            return entry_prefix + write_free(root, folder, stem, "png", util::image::to_png(data));
        } catch (const std::exception&) {
            // Kept in the form Muse sent it.
            return entry_prefix + write_free(root, folder, stem, subtype_extension(mime), data);
        }
    }

    const auto stored = db::one("SELECT out_no FROM tasks WHERE id=?", {t.text("id")});
    std::int64_t number = stored ? stored->opt_integer("out_no").value_or(0) : 0;
    if (number == 0) number = next_video_no(folder);
    std::string stem = std::to_string(number);
    if (idx != 0) stem += "-" + std::to_string(idx + 1);
    stem += ". " + prompt_title(t.row.text_or_empty("prompt"));
    return entry_prefix + write_free(root, folder, stem, extension_for(mime), data);
}

}  // namespace corvane::worker
