#pragma once

// The media cache: each conversation file of Muse brought to this machine once, under a name
// made of the account, the file's path and its size. The cache owns each download: every
// requester of a file waits for the one download running for it, and a requester that goes
// away only stops waiting. At most GATE_PERMITS downloads run per account. Loop only.

#include "allmedia/media_browser.hpp"
#include "util/async.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::allmedia {

inline constexpr int GATE_PERMITS = 3;

// The extension a cache file takes from a Muse path: that of the last component of the part
// before the first "?", lower-cased; ".bin" when there is none or it is not a short run of
// letters and digits.
std::string cache_extension(std::string_view path);

class MediaCache : public std::enable_shared_from_this<MediaCache> {
public:
    explicit MediaCache(std::shared_ptr<MediaBrowser> browser) : browser_(std::move(browser)) {}

    // The cache file of one conversation file; touches no file.
    std::filesystem::path _cache_file(const std::string& account_id, const std::string& path,
                                      std::int64_t size) const;
    // The complete cache file, downloaded when it is not there (a 0-byte file counts as not
    // there). Refusals: 404 "Không thấy file" for a path holding a NUL, which names no file,
    // those of MediaBrowser::_client, and 404 "Không tải được file từ Muse: ..." when the
    // download fails; file errors pass unchanged.
    asio::awaitable<std::filesystem::path> fetch(std::string account_id, std::string path,
                                                 std::int64_t size = 0);

    // How many downloads run now (for the tests).
    std::size_t _fetching_count() const { return fetching_.size(); }

private:
    // The result of one download, shared by everyone who waits for it.
    struct Pending {
        util::AsyncEvent done;
        std::exception_ptr error;
    };

    std::shared_ptr<MediaBrowser> browser_;
    std::map<std::filesystem::path, std::shared_ptr<Pending>> fetching_;
    std::map<std::string, util::AsyncSemaphore> fetch_gate_;

    // One download, owned by the cache (`self` keeps it while the download runs).
    static asio::awaitable<void> download(std::shared_ptr<MediaCache> self, std::string account_id,
                                          std::string path, std::filesystem::path file,
                                          std::shared_ptr<Pending> pending);
    asio::awaitable<void> download_into(const std::string& account_id, const std::string& path,
                                        const std::filesystem::path& file);
};

}  // namespace corvane::allmedia
