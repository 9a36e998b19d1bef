/*
 * Checks reference files by type and size before a task uses them. `check_ref_size` weighs every
 * prompt before it refuses, so one error reports all the prompts over budget, while
 * `require_regular_file` judges a single path and throws at once. Both refuse by throwing
 * ValidationError and return silently otherwise.
 */
#include "worker/ref_budget.hpp"

#include "engine/muse/budget.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using engine::muse::is_video;

// Caps the prompts described in the error record; with 11 over budget, `items` holds the first 8
// and `more` is 3, while the message still counts all 11.
constexpr std::size_t kListed = 8;
constexpr std::int64_t kMiB = 1048576;

// The size of a regular file; anything that cannot be examined weighs nothing.
std::int64_t file_bytes(const std::string& path) {
    if (!util::files::names_regular_file(path)) return 0;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Mebibytes to one decimal place, rounded as printf rounds.
double mebibytes(std::int64_t bytes) {
    char text[32];
    // Printing and parsing back leaves a number already rounded for the record: 10000000 bytes is
    // 9.536... MiB and becomes 9.5.
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kMiB);
    return std::strtod(text, nullptr);
}

json::object ref_too_big(const json::array& over, bool video) {
    const std::int64_t limit_mb =
        (video ? engine::muse::IMG_BUDGET_WITH_VIDEO : engine::muse::REF_BUDGET) / kMiB;
    json::array listed;
    for (std::size_t i = 0; i < over.size() && i < kListed; ++i)
        listed.push_back(over[i]);
    json::object record;
    record["code"] = "ref_too_big";
    record["limit_mb"] = limit_mb;
    record["items"] = std::move(listed);
    record["more"] = over.size() > kListed ? over.size() - kListed : 0;
    record["video"] = video;
    record["message"] = "Ảnh tham chiếu quá nặng: " + std::to_string(over.size()) +
                        " prompt vượt " + std::to_string(limit_mb) + " MB, hãy bỏ bớt ảnh";
    return record;
}

}  // namespace

void check_ref_size(const std::vector<BudgetItem>& items) {
    json::array over;
    bool video = false;
    for (const auto& item : items) {
        bool has_video = false;
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        for (const auto& ref : item.refs) {
            if (is_video(ref.path)) {
                // A video adds nothing to the bytes or the count; it only switches the prompt to
                // the other budget, wherever it stands in the list.
                has_video = true;
            } else {
                ++count;
                bytes += file_bytes(ref.path);
            }
        }
        const auto budget =
            has_video ? engine::muse::IMG_BUDGET_WITH_VIDEO : engine::muse::REF_BUDGET;
        if (bytes <= budget) continue;
        // Set only by prompts over budget, so a video prompt that fits does not change the limit
        // reported. One that is over makes the whole record name the video limit.
        video = video || has_video;
        json::object record;
        record["label"] = item.label;
        record["prompt"] = util::utf8::cut(item.prompt, 80);
        record["count"] = count;
        record["mb"] = mebibytes(bytes);
        over.push_back(std::move(record));
    }
    if (over.empty()) return;
    auto record = ref_too_big(over, video);
    // Copied out before the record is moved into the exception, so the text does not depend on the
    // moved object.
    const std::string message(record.at("message").as_string());
    throw ValidationError(message, std::move(record));
}

void require_regular_file(const std::string& path) {
    const auto named = util::files::outside_path(path);
    if (!named) return;  // names nothing
    std::error_code ec;
    // `status` follows symbolic links, so a link is judged by its target: one to a regular file
    // passes, one to a folder is refused.
    const auto status = fs::status(*named, ec);
    // What cannot be examined is left to the send, which leaves it out as it does a missing file.
    if (!ec && !fs::is_regular_file(status)) {
        throw ValidationError("File tham chiếu không phải file thường: " + path);
    }
}

}  // namespace corvane::worker
