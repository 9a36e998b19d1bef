#include "util/image_codec.hpp"

#include "util/bmp.hpp"
#include "util/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::util::image::codec {
namespace {

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("corvane") != 0) throw ImageError("Không khởi động được thư viện ảnh");
        vips_block_untrusted_set(TRUE);
        // One thread per picture. With two, a damaged row found by one thread could end the
        // work as a grey-padded success for the other, so a truncated file was sometimes
        // accepted. The codecs work on one thread anyway; callers that have many pictures
        // work on a few of them side by side.
        vips_concurrency_set(1);
        // Cached operations would keep whole decoded pictures alive after their use.
        vips_cache_set_max(0);
    });
}

// Runs libvips work; its errors become ImageError with `what` in front, its error buffer
// cleared.
template <class F>
auto guarded(const char* what, F work) {
    try {
        return work();
    } catch (const vips::VError& e) {
        vips_error_clear();
        throw ImageError(std::string(what) + e.what());
    }
}

// The loader of the sniffed format only, so data never reaches a loader it was not meant for.
// fail_on error: a truncated or damaged file is refused rather than padded with grey. JPEG and
// WebP decode `shrink` times smaller while they load; the other formats take only 1.
vips::VImage load(std::string_view format, std::string_view data,
                  VipsAccess access = VIPS_ACCESS_RANDOM, int shrink = 1) {
    VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
    auto release = std::unique_ptr<VipsBlob, void (*)(VipsBlob*)>(
        blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    auto options = [access] {
        return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR)->set("access", access);
    };
    if (format == "png") return vips::VImage::pngload_buffer(blob, options());
    if (format == "jpeg")
        return vips::VImage::jpegload_buffer(blob, options()->set("shrink", shrink));
    if (format == "webp") {
        return vips::VImage::webpload_buffer(blob, options()->set("scale", 1.0 / shrink));
    }
    return vips::VImage::gifload_buffer(blob, options());
}

vips::VImage from_pixels(Pixels pixels) {
    const auto image =
        vips::VImage::new_from_memory(pixels.data.data(), pixels.data.size(), pixels.width,
                                      pixels.height, pixels.bands, VIPS_FORMAT_UCHAR);
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// Only the header is read when this runs: a huge frame is refused before it is decoded.
vips::VImage within_cap(vips::VImage image) {
    if (static_cast<std::int64_t>(image.width()) * image.height() > kMaxPixels)
        throw ImageError("Ảnh quá lớn để xử lý");
    return image;
}

// The picture's frame, before any pixel is decoded.
vips::VImage open(std::string_view data) {
    const std::string_view format = sniff(data);
    if (!format.empty()) return load(format, data, VIPS_ACCESS_SEQUENTIAL);
    if (looks_like_bmp(data)) return from_pixels(decode_bmp(data, kMaxPixels));
    throw ImageError("Không phải ảnh PNG, JPEG, WebP, GIF hay BMP");
}

// How many times smaller JPEG and WebP are decoded for a picture that must fit a `width` by
// `height` box: 2, 4 or 8, leaving at least a factor of two to the finer shrink after it.
int load_shrink(const vips::VImage& frame, int width, int height) {
    const double factor = std::max(static_cast<double>(frame.width()) / width,
                                   static_cast<double>(frame.height()) / height);
    int shrink = 1;
    while (shrink < 8 && factor >= 4.0 * shrink)
        shrink *= 2;
    return shrink;
}

// The picture's frame for a thumbnail in a `width` by `height` box, shrunk while it loads where
// its format can; still undecoded.
vips::VImage shrunk_on_load(std::string_view data, int width, int height) {
    vips::VImage frame = open(data);
    const std::string_view format = sniff(data);
    if (format != "jpeg" && format != "webp") return frame;
    const int shrink = load_shrink(frame, width, height);
    return shrink == 1 ? frame : load(format, data, VIPS_ACCESS_SEQUENTIAL, shrink);
}

// The EXIF orientation: 1 is upright, 2 to 8 ask for a flip or a turn (5 to 8 by a quarter).
int orientation_of(const vips::VImage& image) {
    return image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
}

// The picture as 8-bit RGB on white, upright. Its rows are decoded as they are read, in one
// pass from the top; a picture to be turned is decoded whole first, as turning reads rows in
// any order.
vips::VImage upright_rgb(std::string_view data) {
    vips::VImage image = within_cap(open(data));
    const int orientation = orientation_of(image);
    const bool turn = orientation >= 2 && orientation <= 8;
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha()) {
        image = image.flatten(
            vips::VImage::option()->set("background", std::vector<double>{255.0, 255.0, 255.0}));
    }
    image = image.cast(VIPS_FORMAT_UCHAR);
    return turn ? image.copy_memory().autorot() : image;
}

}  // namespace

std::string to_png(std::string_view data) {
    const std::string_view format = sniff(data);
    if (format.empty()) throw ImageError("Không phải ảnh PNG, JPEG, WebP hay GIF");
    start_vips();
    return guarded("Không đọc được ảnh: ", [&] {
        vips::VImage decoded = within_cap(load(format, data));
        void* buffer = nullptr;
        std::size_t size = 0;
        // Encoding to memory evaluates the whole image, so a decode failure shows here, before
        // any file exists.
        decoded.write_to_buffer(".png", &buffer, &size);
        std::string png(static_cast<const char*>(buffer), size);
        g_free(buffer);
        return png;
    });
}

Size upright_size(std::string_view data) {
    start_vips();
    return guarded("Không đọc được ảnh: ", [&] {
        const vips::VImage image = within_cap(open(data));
        const int orientation = orientation_of(image);
        const bool quarter = orientation >= 5 && orientation <= 8;
        return quarter ? Size{image.height(), image.width()} : Size{image.width(), image.height()};
    });
}

std::string jpeg(std::string_view data, int side, int quality) {
    start_vips();
    return guarded("Không nén được ảnh: ", [&] {
        vips::VImage image = upright_rgb(data);
        const double scale =
            std::min(1.0, static_cast<double>(side) / std::max(image.width(), image.height()));
        if (scale < 1.0) {
            image =
                image.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        }
        VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()
                                                   ->set("Q", quality)
                                                   ->set("optimize_coding", true)
                                                   ->set("strip", true));
        const auto release = std::unique_ptr<VipsBlob, void (*)(VipsBlob*)>(
            blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
        std::size_t size = 0;
        const void* bytes = vips_blob_get(blob, &size);
        return std::string(static_cast<const char*>(bytes), size);
    });
}

std::string thumbnail_jpeg(std::string_view data, int width, int height, int quality) {
    start_vips();
    return guarded("Không đọc được ảnh: ", [&] {
        // The cap judges the frame as the decoder hands it over: a phone's photo shrinks while
        // it loads, a picture that cannot shrink so is refused before any pixel is decoded.
        const vips::VImage frame = within_cap(shrunk_on_load(data, width, height));
        const vips::VImage opaque =
            frame.has_alpha()
                ? frame.extract_band(0, vips::VImage::option()->set("n", frame.bands() - 1))
                : frame;
        // Alpha goes before shrinking, which would weigh colours by it and turn transparent
        // areas black instead of keeping their colour.
        vips::VImage image = opaque.thumbnail_image(width, vips::VImage::option()
                                                               ->set("height", height)
                                                               ->set("size", VIPS_SIZE_DOWN)
                                                               ->set("no_rotate", true));
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
        VipsBlob* out =
            image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)->set("strip", true));
        const auto release = std::unique_ptr<VipsBlob, void (*)(VipsBlob*)>(
            out, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
        std::size_t size = 0;
        const void* bytes = vips_blob_get(out, &size);
        return std::string(static_cast<const char*>(bytes), size);
    });
}

}  // namespace corvane::util::image::codec
