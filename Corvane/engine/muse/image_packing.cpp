/*
 * Turns reference files into base64 attachments that together stay within a byte budget. pack_refs
 * separates videos from images, packs the videos first and gives ref_attachments what they leave
 * of REF_BUDGET. Images that fit travel unchanged; otherwise those above an equal share are
 * recompressed through REF_STEPS until the total fits, or GenerationError is thrown. Sizes are
 * compared as raw bytes, before base64 adds about a third.
 */
#include "engine/muse/image_packing.hpp"

#include "engine/muse/errors.hpp"
#include "engine/muse/reference_files.hpp"
#include "engine/muse/video_packing.hpp"
#include "util/files.hpp"
#include "util/image.hpp"

#include <sodium.h>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string_view>

namespace corvane::engine::muse {
namespace {

namespace image = util::image;

// One file as it would travel: its name, type and bytes.
struct Entry {
    std::string filename;
    std::string mime;
    // Not owned: it points into the file data or into a Heavy's jpeg, which must outlive this
    // entry.
    std::string_view bytes;
};

// A heavy image, decoded at its first recompression and reused by every later step.
struct Heavy {
    // The image's position in paths, data and the unchanged entries alike.
    std::size_t index;
    std::optional<image::Picture> picture;
    // Set when decoding failed, so that later steps do not try the same bytes again.
    bool undecodable = false;
    std::string jpeg;  // this step's recompression; empty when it failed
};

std::string one_decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::int64_t total_of(const std::vector<Entry>& entries) {
    std::int64_t total = 0;
    for (const auto& entry : entries)
        total += static_cast<std::int64_t>(entry.bytes.size());
    return total;
}

std::vector<Attachment> attachments_of(const std::vector<Entry>& entries) {
    std::vector<Attachment> out;
    out.reserve(entries.size());
    for (const auto& entry : entries)
        out.push_back(_att(entry.filename, entry.bytes, entry.mime));
    return out;
}

// This step's JPEG of one heavy image; a failure leaves it empty, so the file travels as it is.
void recompress(Heavy& heavy, std::string_view data, RefStep step) {
    // Cleared first, so that a failure in this step cannot leave an earlier step's JPEG in use.
    heavy.jpeg.clear();
    if (heavy.undecodable) return;
    try {
        if (!heavy.picture) heavy.picture = image::Picture::decode(data);
        heavy.jpeg = heavy.picture->jpeg(step.side, step.quality);
    } catch (const std::exception&) {
        // Without a picture it was the decoding that failed, and it would fail again. With one,
        // only this encoding failed, and the next step may still succeed.
        heavy.undecodable = !heavy.picture;
    }
}

}  // namespace

Attachment _att(std::string filename, std::string_view data, std::string mime, std::string kind) {
    // The length includes the terminating zero that sodium writes: 3 bytes give 4 characters and
    // the zero, so 5 here and 4 after pop_back.
    std::string encoded(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();  // the terminating zero
    return {std::move(kind), std::move(filename), std::move(mime), std::move(encoded)};
}

// Only the extension counts, in any letter case; the content is not looked at. An unknown
// extension gives image/png.
std::string image_mime(const std::string& file_name) {
    static const std::map<std::string, std::string, std::less<>> kTypes{
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".gif", "image/gif"},
        {".heic", "image/heic"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".webp", "image/webp"},
    };
    const auto found = kTypes.find(util::files::lower_ascii(util::files::extension_of(file_name)));
    return found == kTypes.end() ? "image/png" : found->second;
}

std::string _jpeg(const std::string& path, int side, int quality) {
    return image::Picture::decode(read_bytes(path)).jpeg(side, quality);
}

std::pair<std::vector<Attachment>, bool> ref_attachments(const std::vector<std::string>& paths,
                                                         std::int64_t budget) {
    std::vector<std::string> data;
    std::vector<Entry> unchanged;
    // Every file is read before the first entry is made: data growing later could move its strings
    // and leave the entries' views dangling.
    for (const auto& path : paths)
        data.push_back(read_bytes(path));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string name = file_name_of(paths[i]);
        unchanged.push_back({name, image_mime(name), data[i]});
    }
    // An empty list returns here for any budget of zero or more, so the division below has a
    // divisor.
    if (total_of(unchanged) <= budget) return {attachments_of(unchanged), false};

    // Over budget, at least one image exceeds the equal share. With a budget of 12 MB and images
    // of 9, 4 and 2 MB the share is 4 MB, so only the first is heavy.
    const double share = static_cast<double>(budget) / static_cast<double>(paths.size());
    std::vector<Heavy> heavy;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (static_cast<double>(data[i].size()) > share) heavy.push_back({i, {}, false, {}});
    }
    for (const RefStep step : REF_STEPS) {
        // libjpeg encodes on one thread, so the heavy images of a step go side by side.
        std::vector<std::future<void>> running;
        // Each task writes only its own Heavy and reads data, so no lock is needed. The tasks hold
        // references into heavy, which must not grow while they run.
        for (auto& h : heavy) {
            running.push_back(std::async(
                std::launch::async, [&h, &data, step] { recompress(h, data[h.index], step); }));
        }
        // No JPEG is read before all tasks are done. Should a get throw, the destructors of the
        // remaining futures still wait for their tasks.
        for (auto& r : running)
            r.get();
        std::vector<Entry> entries = unchanged;
        for (const auto& h : heavy) {
            if (!h.jpeg.empty())
                entries[h.index] = {stem_of(paths[h.index]) + ".jpg", "image/jpeg", h.jpeg};
        }
        if (total_of(entries) <= budget) return {attachments_of(entries), true};
    }
    throw GenerationError(std::to_string(paths.size()) +
                          " ảnh tham chiếu quá nặng, nén vẫn vượt giới hạn 1 tin nhắn của Muse — "
                          "bớt số ảnh");
}

std::pair<std::vector<Attachment>, std::vector<std::string>> pack_refs(
    const std::vector<RefItem>& refs) {
    std::vector<std::string> videos;
    std::vector<std::string> images;
    for (const auto& ref : refs)
        (is_video(ref.path) ? videos : images).push_back(ref.path);

    std::vector<Attachment> atts;
    std::vector<std::string> notes;
    std::int64_t used = 0;
    for (const auto& path : videos) {
        const PackedVideo video = pack_video(path);
        used += static_cast<std::int64_t>(video.bytes.size());
        // A packed video is named .mp4 whatever it was before; an unpacked one keeps its own
        // extension in lower case.
        const std::string ext =
            video.packed ? ".mp4"
                         : util::files::lower_ascii(util::files::extension_of(file_name_of(path)));
        atts.push_back(_att(stem_of(path) + ext, video.bytes, video.mime, "video"));
        if (video.packed) {
            notes.push_back("video " + file_name_of(path) + " → " +
                            one_decimal(static_cast<double>(video.bytes.size()) / 1e6) + " MB");
        }
    }
    if (!images.empty()) {
        // If the videos used more than REF_BUDGET, the rest is negative, no image can fit and
        // ref_attachments throws.
        auto [image_atts, packed] = ref_attachments(images, REF_BUDGET - used);
        std::size_t base64 = 0;
        for (auto& att : image_atts) {
            base64 += att.dataBase64.size();
            atts.push_back(std::move(att));
        }
        if (packed) {
            // Four base64 characters carry three bytes, so 4,000,000 characters are shown as 3.0
            // MB. Moving the attachments out left the size of image_atts as it was, and it counts
            // the images that were not recompressed too.
            notes.push_back(std::to_string(image_atts.size()) + " ảnh → " +
                            one_decimal(static_cast<double>(base64) * 3 / 4 / 1e6) + " MB");
        }
    }
    return {std::move(atts), std::move(notes)};
}

}  // namespace corvane::engine::muse
