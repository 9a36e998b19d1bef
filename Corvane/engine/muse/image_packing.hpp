#pragma once

// The references of one message packed into its attachments within the byte budgets: the
// reference videos first, then the images, unchanged when they fit, else with the heavy ones
// recompressed as JPEG step by step until the whole fits.

#include "engine/muse/attachment.hpp"
#include "engine/muse/budget.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::engine::muse {

struct RefStep {
    int side;  // longest side in pixels
    int quality;
};

inline constexpr std::array<RefStep, 6> REF_STEPS{
    {{2560, 92}, {2048, 88}, {1600, 85}, {1280, 80}, {1024, 75}, {768, 70}}};

// The attachments (videos first, then images, each in the given order) and one note for each
// group that had to be shrunk. Blocks (file reads, image work, video encoding): run it on a
// worker thread. Raises GenerationError when the references cannot be brought within the
// budgets; file errors pass through.
std::pair<std::vector<Attachment>, std::vector<std::string>> pack_refs(
    const std::vector<RefItem>& refs);

// One image attachment per path, in order, within `budget` bytes; the flag is true when heavy
// images had to be recompressed. Raises GenerationError when no step fits.
std::pair<std::vector<Attachment>, bool> ref_attachments(const std::vector<std::string>& paths,
                                                         std::int64_t budget = REF_BUDGET);

// The image file at `path` as a JPEG: oriented, laid on white, shrunk to fit a `side` by
// `side` box, at `quality`. Errors of decoding and encoding pass through.
std::string _jpeg(const std::string& path, int side, int quality);

// The MIME type that an unchanged image travels with, from its file name.
std::string image_mime(const std::string& file_name);

}  // namespace corvane::engine::muse
