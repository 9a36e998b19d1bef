#include "allmedia/media_cache.hpp"

#include "api/http/replies.hpp"
#include "util/files.hpp"
#include "util/sha1.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/regex.hpp>

namespace corvane::allmedia {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyLength = 24;

bool present(const fs::path& file) {
    const auto status = util::files::status_of(file);
    return status && status->size > 0;
}

}  // namespace

std::string cache_extension(std::string_view path) {
    const std::string_view before_query = path.substr(0, path.find('?'));
    const auto slash = before_query.find_last_of("/\\");
    std::string_view name =
        slash == std::string_view::npos ? before_query : before_query.substr(slash + 1);
    // Leading dots of a name do not start an extension.
    name.remove_prefix(std::min(name.find_first_not_of('.'), name.size()));
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return ".bin";
    // Only a short run of letters and digits: the extension becomes part of file names and
    // picks the type the file is served with.
    static const boost::regex safe(R"(\.[a-z0-9]{1,10})");
    const std::string extension = util::files::lower_ascii(name.substr(dot));
    return boost::regex_match(extension, safe) ? extension : ".bin";
}

fs::path MediaCache::_cache_file(const std::string& account_id, const std::string& path,
                                 std::int64_t size) const {
    const std::string key =
        util::sha1_hex(account_id + "|" + path + "|" + std::to_string(size)).substr(0, kKeyLength);
    return browser_->CACHE / (key + cache_extension(path));
}

asio::awaitable<fs::path> MediaCache::fetch(std::string account_id, std::string path,
                                            std::int64_t size) {
    if (!util::files::outside_path(path)) throw api::HttpError(404, "Không thấy file");
    const fs::path file = _cache_file(account_id, path, size);
    if (present(file)) co_return file;
    // From the look above to the registration no wait comes between: one download per file.
    std::shared_ptr<Pending> waited;
    if (const auto running = fetching_.find(file); running != fetching_.end()) {
        waited = running->second;
    } else {
        waited = std::make_shared<Pending>();
        fetching_.emplace(file, waited);
        // Named before the spawn: g++ 12 mishandles temporaries in an expression holding a
        // wait. See docs/DEVELOPING.md, coroutine pitfalls.
        const auto loop = co_await asio::this_coro::executor;
        // Not bound to this request: its cancellation must not end the others' download. It
        // may run to its end before the spawn returns.
        asio::co_spawn(
            loop,
            download(shared_from_this(), std::move(account_id), std::move(path), file, waited),
            asio::detached);
    }
    co_await waited->done.wait();
    if (waited->error) std::rethrow_exception(waited->error);
    co_return file;
}

asio::awaitable<void> MediaCache::download(std::shared_ptr<MediaCache> self, std::string account_id,
                                           std::string path, fs::path file,
                                           std::shared_ptr<Pending> pending) {
    pending->error = co_await util::caught(self->download_into(account_id, path, file));
    // The result first, then the entry goes, with no wait between: a later request finds
    // the file, or after a failure starts afresh.
    pending->done.set();
    self->fetching_.erase(file);
}

asio::awaitable<void> MediaCache::download_into(const std::string& account_id,
                                                const std::string& path, const fs::path& file) {
    auto& gate = fetch_gate_.try_emplace(account_id, GATE_PERMITS).first->second;
    const auto permit = co_await gate.acquire();
    const auto page = co_await browser_->_client(account_id);
    // An empty file left by an earlier download makes way: the new one never replaces a file.
    std::error_code ec;
    if (fs::exists(file, ec)) fs::remove(file);
    const auto failure = co_await util::caught(page->download_to(path, file));
    if (!failure) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const fs::filesystem_error&) {
        throw;
    } catch (const std::exception& error) {
        throw api::HttpError(404, std::string("Không tải được file từ Muse: ") + error.what());
    }
}

}  // namespace corvane::allmedia
