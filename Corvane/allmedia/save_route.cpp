/*
 * Saves the chosen items one at a time: each is fetched through the cache, named from a time stamp
 * the whole request shares, and copied on the browser's workers so that copying does not hold up
 * the loop. The copy is written once under a temporary name, then tries numbered names until one
 * is free. An exception at one item ends the request, while the copies committed before it stay in
 * the folder.
 */
#include "allmedia/save_route.hpp"

#include "allmedia/media_ref.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "util/async.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "worker/naming.hpp"

#include <boost/json/array.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane::allmedia {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLabelLength = 50;

// Splits at either kind of slash: "a/b\c.png" gives "c.png", a path without slashes comes back
// whole, and one that ends in a slash gives an empty string.
std::string last_component(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Built outside the coroutine. See docs/DEVELOPING.md, coroutine pitfalls.
api::Response saved_reply(json::array saved, const fs::path& folder) {
    return api::json_reply(
        api::ok({{"saved", std::move(saved)}, {"folder", json::string(folder.string())}}));
}

}  // namespace

fs::path _save_copy(const fs::path& file, const fs::path& folder, const std::string& name) {
    // Whole before it gets a name: a cut copy never looks saved.
    util::files::NewFile copy(folder);
    copy.copy_from(file);
    // Repeats the naming, not the copying: a false commit means the name is taken, and the next
    // number is tried.
    for (int n = 1;; ++n) {
        const fs::path target = folder / util::files::numbered_name(name, n);
        if (copy.commit(target)) return target;
    }
}

fs::path _out_dir(const fs::path& root) {
    fs::path folder = root / OUT_FOLDER;
    fs::create_directories(folder);
    return folder;
}

std::string saved_name(const std::string& stamp, std::size_t index, const std::string& label,
                       const std::string& path, const std::string& ext) {
    std::string part = label.empty() ? last_component(path) : label;
    // The extension is sought in the last component alone, so a dot in an earlier part of a label
    // cuts nothing: "a.b/c" stays whole.
    part.resize(part.size() - util::files::extension_of(last_component(part)).size());
    // Cut after cleaning, so the limit counts characters that end up in the name.
    part = util::utf8::cut(worker::slug_or(part, ""), kLabelLength);
    if (part.empty()) part = "media";
    char number[24];
    // Index 0 gives "01", index 99 gives "100".
    std::snprintf(number, sizeof number, "%02zu", index + 1);
    return stamp + "_" + number + "_" + part + ext;
}

asio::awaitable<api::Response> save(MediaBrowser& browser, MediaCache& cache,
                                    api::Request& request) {
    const auto in = api::read_body<ManyIn>(request);
    const auto& items = *in.items;
    if (items.empty()) throw api::HttpError(400, "Chưa chọn file nào");
    // Read once: every name of the request lies in the same folder.
    auto make_folder = [root = worker::output_root()] { return _out_dir(root); };
    const fs::path folder = co_await util::run_blocking(browser.workers(), std::move(make_folder));
    const std::string stamp =
        worker::local_stamp(static_cast<std::time_t>(std::floor(browser.now())));
    json::array saved;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        const fs::path file = co_await cache.fetch(*item.account_id, *item.path, item.size);
        const std::string name = saved_name(stamp, i, item.label, *item.path,
                                            util::files::extension_of(file.filename().string()));
        auto copy = [file, folder, name] { return _save_copy(file, folder, name); };
        const fs::path target = co_await util::run_blocking(browser.workers(), std::move(copy));
        saved.emplace_back(std::string(OUT_FOLDER) + "/" + target.filename().string());
    }
    db::log("[All Media] Đã lưu " + std::to_string(saved.size()) + " file vào " + folder.string());
    co_return saved_reply(std::move(saved), folder);
}

}  // namespace corvane::allmedia
