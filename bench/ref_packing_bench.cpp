// Packing the references of one message: 8 camera-sized JPEGs (4000x3000) into the 10 MiB
// budget. Wall time of each packing and the process's peak memory (VmHWM).
//
// Usage: ref_packing_bench make <folder>       writes the 8 pictures
//        ref_packing_bench pack <folder> [runs] packs them, in a fresh process

#include "engine/muse/image_packing.hpp"

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vips::VImage;

// Both modes count on this number: make writes photo0.jpg to photo7.jpg, and pack expects to find
// all of them.
constexpr int kPictures = 8;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

fs::path picture(const fs::path& folder, int i) {
    return folder / ("photo" + std::to_string(i) + ".jpg");
}

// Soft shapes with grain, which a camera's JPEG at quality 92 makes about 3 MB of.
void make(const fs::path& folder) {
    if (VIPS_INIT("ref_packing_bench") != 0) throw std::runtime_error("libvips did not start");
    fs::create_directories(folder);
    // Each picture and colour band has its own seeds, 0 to 23 for the grain and 100 to 123 for the
    // shapes, so the pictures differ from each other but come out alike in every run.
    for (int i = 0; i < kPictures; ++i) {
        std::vector<VImage> planes;
        for (int band = 0; band < 3; ++band) {
            const VImage grain = VImage::gaussnoise(
                kWidth, kHeight, VImage::option()->set("sigma", 5.0)->set("seed", i * 3 + band));
            // Noise of 80x60 pixels enlarged 50 times gives smooth blots, and exactly the
            // 4000x3000 pixels of the grain it is added to.
            const VImage shapes =
                VImage::gaussnoise(kWidth / 50, kHeight / 50,
                                   VImage::option()
                                       ->set("mean", 128.0)
                                       ->set("sigma", 60.0)
                                       ->set("seed", 100 + i * 3 + band))
                    .resize(50, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
            // The sum is in floating point; the cast brings it to the eight bits per band that a
            // JPEG holds, clipping what lies outside 0 to 255.
            planes.push_back((shapes + grain).cast(VIPS_FORMAT_UCHAR));
        }
        // libvips works lazily: the steps so far only describe the picture, and its pixels are
        // computed while jpegsave writes them. The interpretation marks the three joined bands as
        // colour.
        VImage::bandjoin(planes)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(picture(folder, i).c_str(), VImage::option()->set("Q", 92));
        std::printf("%s: %ju bytes\n", picture(folder, i).c_str(),
                    static_cast<std::uintmax_t>(fs::file_size(picture(folder, i))));
    }
}

// The process's peak resident memory in KiB, as the kernel counts it.
long peak_kib() {
    // The label is six characters long; stol skips the blanks after it and stops before the unit.
    // Gives -1 when the line is not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void pack(const fs::path& folder, int runs) {
    // Collects only paths and file sizes and decodes nothing, so the peak printed before the first
    // run is the baseline of the process.
    std::vector<corvane::engine::muse::RefItem> refs;
    std::uintmax_t input = 0;
    for (int i = 0; i < kPictures; ++i) {
        refs.push_back({picture(folder, i).string(), "ref", ""});
        input += fs::file_size(picture(folder, i));
    }
    std::printf("input: %d pictures, %.1f MB; peak before packing %ld KiB\n", kPictures,
                static_cast<double>(input) / 1e6, peak_kib());
    for (int run = 0; run < runs; ++run) {
        // Only the packing lies between the two clock readings; adding up sizes and printing come
        // after.
        const auto start = std::chrono::steady_clock::now();
        const auto [atts, notes] = corvane::engine::muse::pack_refs(refs);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::size_t base64 = 0;
        // Four base64 characters carry three bytes, so 4,000,000 characters are printed as 3.00
        // MB. Padding makes this at most two bytes too high for each attachment.
        for (const auto& att : atts)
            base64 += att.dataBase64.size();
        std::printf("run %d: %.2f s, %zu attachments, %.2f MB sent, note \"%s\"\n", run + 1,
                    took.count(), atts.size(), static_cast<double>(base64) * 3 / 4 / 1e6,
                    notes.empty() ? "" : notes.front().c_str());
    }
    // The kernel's peak never falls, so this covers all the runs together. It is also why make is
    // a separate call: its own memory would count here.
    std::printf("peak memory: %ld KiB\n", peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
    // Without a folder the mode stays empty, so even a correct mode word alone ends in the usage
    // text and status 2.
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "make") {
        make(argv[2]);
    } else if (mode == "pack") {
        // Three runs unless a number is given; text that is not a number makes stoi throw.
        pack(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
    } else {
        std::fprintf(stderr, "usage: %s make|pack <folder> [runs]\n", argv[0]);
        return 2;
    }
    return 0;
}
