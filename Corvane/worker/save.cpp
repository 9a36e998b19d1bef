// Saving one result file under its numbered name in the project's folder.
#include "worker/runner.hpp"

#include "db/store.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/image.hpp"
#include "util/temp_files.hpp"
#include "worker/naming.hpp"

#include <cstdio>

namespace corvane::worker {
namespace {

// Where a task's results go: the output folder, and the project's folder inside it (made
// when missing).
struct Destination {
    fs::path root;
    std::string folder_name;
    fs::path folder;

    explicit Destination(const db::TaskRow& t)
        : root(output_root()),
          folder_name(project_folder_name(t.text("project_id"))),
          folder(root / folder_name) {
        fs::create_directories(folder);
    }

    // Commits `file` as "<stem>.<ext>" in the project folder, or, when that name is taken, as
    // "<stem>_lan2.<ext>", "<stem>_lan3.<ext>" and so on; the commit never replaces a file, so
    // concurrent saves and merges cannot take the same name. Gives the entry of `outputs`.
    std::string place(util::files::NewFile& file, const std::string& stem,
                      const std::string& ext) const;
    std::string write(std::string_view data, const std::string& stem,
                      const std::string& ext) const {
        util::files::NewFile file(folder);
        file.write(data);
        return place(file, stem, ext);
    }
};

std::string Destination::place(util::files::NewFile& file, const std::string& stem,
                               const std::string& ext) const {
    for (int attempt = 1;; ++attempt) {
        const std::string name =
            stem + (attempt == 1 ? "" : "_lan" + std::to_string(attempt)) + "." + ext;
        const fs::path target = folder / name;
        if (!util::files::is_inside(target, root)) {
            throw Error("Tên file kết quả nằm ngoài thư mục lưu: " + name);
        }
        if (file.commit(target)) return folder_name + "/" + name;
    }
}

std::string zero_padded(std::int64_t seq) {
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(seq));
    return text;
}

bool is_image(std::string_view mime) {
    return mime.starts_with("image/");
}

// "<number>[-<n>]. <prompt title>": the task's reserved number, else the folder's next one.
std::string video_stem(const db::TaskRow& t, int idx, const fs::path& folder) {
    const auto stored = db::one("SELECT out_no FROM tasks WHERE id=?", {t.text("id")});
    std::int64_t number = stored ? stored->opt_integer("out_no").value_or(0) : 0;
    if (number == 0) number = next_video_no(folder);
    std::string stem = std::to_string(number);
    if (idx != 0) stem.append("-").append(std::to_string(idx + 1));
    stem += ". ";
    const std::size_t room = NAME_MAX_BYTES - NAME_SUFFIX_BYTES - stem.size();
    return stem + prompt_title(t.row.text_or_empty("prompt"), 50, room);
}

}  // namespace

std::string Runner::_save(const db::TaskRow& t, int idx, std::string_view data,
                          std::string_view mime) {
    const Destination to(t);
    if (is_image(mime)) {
        std::string stem = to.folder_name + "_" + zero_padded(t.integer("seq"));
        if (idx != 0) stem.append("_").append(std::to_string(idx + 1));
        try {
            return to.write(util::image::to_png(data), stem, "png");
        } catch (const std::exception&) {
            // Kept in the form Muse sent it.
            return to.write(data, stem, subtype_extension(mime));
        }
    }
    return to.write(data, video_stem(t, idx, to.folder), extension_for(mime));
}

asio::awaitable<std::string> Runner::_store(const db::TaskRow& t, int idx, MediaItem item,
                                            engine::muse::MusePage& page) {
    // An image is converted, which needs it whole.
    if (is_image(item.mime)) {
        const std::string data = co_await page.download(item.path);
        co_return _save(t, idx, data, item.mime);
    }
    // Anything else goes from the page straight into its file, however large it is.
    const Destination to(t);
    const fs::path written = to.folder / (std::string(util::files::TEMP_PREFIX) + "save-" +
                                          util::uuid_hex().substr(0, 12));
    co_await page.download_to(item.path, written);
    auto file = util::files::NewFile::taking_over(written);
    co_return to.place(file, video_stem(t, idx, to.folder), extension_for(item.mime));
}

}  // namespace corvane::worker
