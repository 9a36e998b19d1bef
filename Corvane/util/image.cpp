#include "util/image.hpp"

#include <vips/vips8>

#include <memory>
#include <mutex>

namespace corvane::util::image {
namespace {

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("corvane") != 0) throw ImageError("Không khởi động được thư viện ảnh");
        vips_block_untrusted_set(TRUE);
    });
}

// The loader of the sniffed format only, so data never reaches a loader it was not meant for.
// fail_on error: a truncated or damaged file is refused rather than padded with grey.
vips::VImage load(std::string_view format, std::string_view data) {
    VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
    auto release = std::unique_ptr<VipsBlob, void (*)(VipsBlob*)>(
        blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    auto options = [] { return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR); };
    if (format == "png") return vips::VImage::pngload_buffer(blob, options());
    if (format == "jpeg") return vips::VImage::jpegload_buffer(blob, options());
    if (format == "webp") return vips::VImage::webpload_buffer(blob, options());
    return vips::VImage::gifload_buffer(blob, options());
}

}  // namespace

std::string_view sniff(std::string_view d) {
    if (d.starts_with("\x89PNG\r\n\x1a\n")) return "png";
    if (d.starts_with("\xff\xd8\xff")) return "jpeg";
    if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
    if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "gif";
    return "";
}

std::string to_png(std::string_view data) {
    const std::string_view format = sniff(data);
    if (format.empty()) throw ImageError("Không phải ảnh PNG, JPEG, WebP hay GIF");
    start_vips();
    try {
        vips::VImage decoded = load(format, data);
        void* buffer = nullptr;
        std::size_t size = 0;
        // Encoding to memory evaluates the whole image, so a decode failure shows here, before
        // any file exists.
        decoded.write_to_buffer(".png", &buffer, &size);
        std::string png(static_cast<const char*>(buffer), size);
        g_free(buffer);
        return png;
    } catch (const vips::VError& e) {
        vips_error_clear();
        throw ImageError(std::string("Không đọc được ảnh: ") + e.what());
    }
}

}  // namespace corvane::util::image
