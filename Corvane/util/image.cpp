/*
 * Passes picture work to a module loaded at run time, reached through the functions of an
 * ImageEntry. Each operation goes through ask(), which fetches the module and turns a refusal into
 * an ImageError, the same type a failed load gives. A Picture holds the original encoded bytes,
 * not pixels, and hands them to the module again for each JPEG.
 */
#include "util/image.hpp"

#include "util/image_entry.hpp"
#include "util/modules.hpp"

namespace corvane::util::image {

struct Picture::Source {
    std::string data;
    codec::Size size;
};

namespace {

const ImageEntry& module() {
    // Loaded on first use, once for all threads. A result without an entry is kept too, so later
    // calls throw the same error without another attempt.
    static const auto loaded =
        modules::load<ImageEntry>(IMAGE_MODULE_FILE, "corvane_image_entry", IMAGE_ENTRY_VERSION);
    if (loaded.entry == nullptr) {
        throw ImageError("Không khởi động được thư viện ảnh: " + loaded.error);
    }
    return *loaded.entry;
}

// One call into the module; its refusal becomes an ImageError.
template <class Call>
void ask(Call call) {
    std::string error;
    if (!call(module(), error)) throw ImageError(error);
}

}  // namespace

std::string to_png(std::string_view data) {
    std::string png;
    ask([&](const ImageEntry& m, std::string& error) { return m.to_png(data, png, error); });
    return png;
}

Picture::Picture(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

Picture Picture::decode(std::string_view data) {
    codec::Size size{};
    ask([&](const ImageEntry& m, std::string& error) { return m.upright_size(data, size, error); });
    // Copies the bytes, so the caller's buffer may go; copies of the Picture can share this one
    // constant Source.
    return Picture(std::make_shared<const Source>(Source{std::string(data), size}));
}

int Picture::width() const {
    return source_->size.width;
}

int Picture::height() const {
    return source_->size.height;
}

std::string Picture::jpeg(int side, int quality) const {
    std::string out;
    ask([&](const ImageEntry& m, std::string& error) {
        return m.jpeg(source_->data, side, quality, out, error);
    });
    return out;
}

std::string thumbnail_jpeg(std::string_view data, int width, int height, int quality) {
    std::string out;
    ask([&](const ImageEntry& m, std::string& error) {
        return m.thumbnail_jpeg(data, width, height, quality, out, error);
    });
    return out;
}

}  // namespace corvane::util::image
