// The image module's entry: the codec's calls with their refusals turned into texts, so that
// no exception type of the module has to be matched by the program.

#include "util/image.hpp"
#include "util/image_entry.hpp"

namespace corvane::util::image {
namespace {

template <class Work>
bool answered(std::string& error, Work work) {
    try {
        work();
        return true;
    } catch (const ImageError& e) {
        error = e.what();
        return false;
    }
}

constexpr ImageEntry kEntry{
    .version = IMAGE_ENTRY_VERSION,
    .to_png =
        [](std::string_view data, std::string& out, std::string& error) {
            return answered(error, [&] { out = codec::to_png(data); });
        },
    .upright_size =
        [](std::string_view data, codec::Size& out, std::string& error) {
            return answered(error, [&] { out = codec::upright_size(data); });
        },
    .jpeg =
        [](std::string_view data, int side, int quality, std::string& out, std::string& error) {
            return answered(error, [&] { out = codec::jpeg(data, side, quality); });
        },
    .thumbnail_jpeg =
        [](std::string_view data, int width, int height, int quality, std::string& out,
           std::string& error) {
            return answered(error,
                            [&] { out = codec::thumbnail_jpeg(data, width, height, quality); });
        }};

}  // namespace
}  // namespace corvane::util::image

extern "C" __attribute__((visibility("default"))) const void* corvane_image_entry() {
    return &corvane::util::image::kEntry;
}
