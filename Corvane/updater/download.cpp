/*
 * Builds a stage folder holding the files in which the installed program differs from a manifest.
 * download compares the installed files first, empties the stage, checks the disk space, then
 * fetches, unpacks and verifies one file after another. The two manifests that applying reads are
 * written last, so they appear only once every file has passed its digest check. Each phase
 * reports through the shared state record, which ends as "ready" or "error".
 */
#include "updater/download.hpp"

#include "updater/digest.hpp"
#include "updater/gunzip.hpp"
#include "updater/update_server.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::updater {
namespace {

constexpr double kFileTimeout = 60;

// The whole of one file may take the per-wait limit for its answer and again for every piece
// of its body: as slow as the waits allow, yet never held for ever by a trickle.
double file_deadline(std::uint64_t packed_bytes) {
    // Rounds up to whole pieces, using the HTTP client's default piece size. A packed file of two
    // and a half pieces counts as 3 and gets 60 * (1 + 3) = 240 seconds; an empty one still gets
    // 60.
    const std::uint64_t piece = util::http::Options{}.piece_size;
    const auto pieces = static_cast<double>((packed_bytes + piece - 1) / piece);
    return kFileTimeout * (1 + pieces);
}

void write_text(const fs::path& file, const std::string& text) {
    try {
        util::files::write_whole(file, text);
    } catch (const fs::filesystem_error&) {
        throw Error("Không ghi được file " + file.string());
    }
}

// StagedManifest: one line, ", " and ": ", non-ASCII escaped, no line end.
std::string staged_manifest(const UpdateManifest& manifest,
                            const std::vector<ManifestFile>& fetched) {
    // `files` names just what was fetched; applying reads it back and looks up each path in the
    // signed manifest. `all` names the whole build.
    boost::json::array files;
    for (const auto& file : fetched)
        files.emplace_back(file.path);
    boost::json::array all;
    for (const auto& file : manifest.files)
        all.emplace_back(file.path);
    boost::json::object staged;
    staged["version"] = manifest.version;
    staged["files"] = std::move(files);
    staged["all"] = std::move(all);
    return util::json_text(staged, util::kJsonAscii);
}

// Unpacked files stay while the next one downloads, so the largest packed file comes on top.
void ensure_free_space(const fs::path& stage, const std::vector<ManifestFile>& fetch) {
    std::uint64_t needed = 0;
    std::uint64_t largest_packed = 0;
    for (const auto& file : fetch) {
        needed += file.size + kSizeSlack;
        largest_packed = std::max(largest_packed, file.gz + kSizeSlack);
    }
    // Example: files of 3 and 1 MiB, packed to 1 and 0.5 MiB, need 4 MiB + 2 * 64 KiB unpacked and
    // 1 MiB + 64 KiB packed, about 5.2 MiB, which the message rounds up to 6 MB.
    needed += largest_packed;
    std::error_code unknown;
    const std::uint64_t available = fs::space(stage, unknown).available;
    if (unknown) return;  // let the writes tell
    if (available < needed) {
        throw Error("Không đủ chỗ trống trên ổ đĩa: cần " +
                    std::to_string((needed + (1 << 20) - 1) >> 20) + " MB");
    }
}

void empty_stage(const fs::path& stage) {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    std::error_code ec;
    // create_directory also returns false, without an error, when the folder still exists. That
    // means the removal failed, and leftovers must not mix with the new files.
    if (!fs::create_directory(stage, ec)) {
        throw Error("Không làm trống được thư mục " + stage.string() +
                    (ec ? ": " + ec.message() : ""));
    }
}

}  // namespace

std::vector<ManifestFile> changed_files(const UpdateManifest& manifest, const fs::path& base) {
    std::vector<ManifestFile> changed;
    for (const auto& file : manifest.files) {
        const fs::path local = base / relative_path(file.path);
        std::error_code ec;
        // Ordered from cheap to costly: a missing file or another size settles the matter before
        // anything is hashed. file_size is called without an error code, so its failure throws.
        const bool differs = !fs::is_regular_file(local, ec) || fs::file_size(local) != file.size ||
                             sha256_file(local) != file.sha256;
        if (differs) changed.push_back(file);
    }
    return changed;
}

void download(const Config& config, StateRecord& state, const UpdateManifest& manifest,
              std::stop_token stop) {
    try {
        state.update([](UpdateState& s) {
            s.state = "checking";
            s.progress = 0;
            s.message = "Đang so file trên máy…";
        });
        const auto fetch = changed_files(manifest, config.base);
        std::uint64_t total = 0;
        for (const auto& file : fetch)
            total += file.gz;
        // Keeps the percentage's divisor above zero when the packed sizes add up to nothing.
        if (total == 0) total = 1;
        std::uint64_t done = 0;

        const fs::path stage = config.stage();
        // The old stage goes before the space check, so the room it took counts as available.
        empty_stage(stage);
        ensure_free_space(stage, fetch);

        for (const auto& file : fetch) {
            const fs::path relative = relative_path(file.path);
            state.update([&](UpdateState& s) {
                s.state = "downloading";
                s.message = "Đang tải " + relative.filename().string() + "…";
            });
            const fs::path target = stage / relative;
            fs::create_directories(target.parent_path());
            const fs::path packed = target.string() + ".gz";
            util::http::download_to_file(
                update_request(config.update_url + "files/" + file.sha256 + ".gz"),
                update_options(kFileTimeout, file_deadline(file.gz), file.gz + kSizeSlack), packed,
                [&](std::size_t piece) {
                    done += piece;
                    // `done` runs on across files, and the slack lets it pass `total`. The cap at
                    // 99 keeps 100 for the moment the stage is complete: with a total of 300, both
                    // 299 and 300 bytes show 99.
                    const auto percent = static_cast<int>(
                        std::floor(static_cast<double>(done) * 100 / static_cast<double>(total)));
                    state.update([&](UpdateState& s) { s.progress = std::min(99, percent); });
                },
                stop);
            // Hashed while unpacking, so the file need not be read again. The digest covers the
            // unpacked bytes, although it also names the packed file on the server.
            Sha256 digest;
            gunzip_file(
                packed, target, file.size + kSizeSlack,
                [&](std::string_view piece) { digest.update(piece); }, stop);
            fs::remove(packed);
            if (digest.hex() != file.sha256) throw Error("File tải về bị hỏng: " + file.path);
        }

        // Applying verifies the signature again from this copy, so it is written from the
        // manifest's raw JSON rather than from the parsed fields.
        write_text(stage / SIGNED_MANIFEST, util::json_text(manifest.raw, util::kJsonCompact));
        write_text(stage / "manifest.json", staged_manifest(manifest, fetch));
        state.update([&](UpdateState& s) {
            s.state = "ready";
            s.progress = 100;
            s.message = "Đã tải xong bản " + manifest.version + " (" +
                        std::to_string(fetch.size()) + " file)";
        });
    } catch (const std::exception& failure) {
        // The stage is left as it stands; a later download empties it before staging anything.
        const std::string text = failure.what();
        state.update([&](UpdateState& s) {
            s.state = "error";
            s.message = "Tải bản cập nhật lỗi: " + text;
        });
    }
}

}  // namespace corvane::updater
