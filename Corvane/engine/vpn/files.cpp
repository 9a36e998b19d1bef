#include "engine/vpn/crx.hpp"
#include "engine/vpn/store.hpp"
#include "engine/vpn/vpn.hpp"
#include "engine/vpn/zip.hpp"

#include "paths.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json_text.hpp"

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <vector>

namespace corvane::engine::vpn {
namespace {

namespace json = boost::json;

// The extension update service of the browser vendor's store.
constexpr std::string_view kStoreBase = "https://clients2.google.com";
// The package is held whole in memory; the real one is a few megabytes.
constexpr std::uint64_t kMaxPackage = std::uint64_t{64} << 20;
constexpr double kDownloadLimit = 60;
// The whole download: five times the wait for data, room for a package of several megabytes
// on a slow line.
constexpr double kDownloadDeadline = 5 * kDownloadLimit;
constexpr int kRedirects = 5;

Store& current_store() {
    static Store configured{std::string(kStoreBase), std::string(EXT_ID)};
    return configured;
}

const std::vector<std::string_view>& us_pool() {
    static const std::vector<std::string_view> pool = [] {
        std::vector<std::string_view> rows;
        for (const auto row : LOCATIONS) {
            if (row.starts_with("United States")) rows.push_back(row);
        }
        return rows;
    }();
    return pool;
}

// The 16 digest bytes read as one big-endian number, modulo `size`.
std::size_t md5_index(std::string_view text, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw Error("Không tính được MD5");
    }
    std::size_t remainder = 0;
    for (unsigned int i = 0; i < length; ++i)
        remainder = (remainder * 256 + digest[i]) % size;
    return remainder;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string read_whole(const fs::path& file) {
    try {
        return util::files::read_whole(file);
    } catch (const fs::filesystem_error&) {
        throw Error("Không đọc được " + file.filename().string() + " của tiện ích");
    }
}

void write_whole(const fs::path& file, std::string_view content) {
    try {
        util::files::write_whole(file, content);
    } catch (const fs::filesystem_error&) {
        throw Error("Không ghi được " + file.filename().string() + " của tiện ích");
    }
}

// An unpacked extension without a "key" would get an id from its folder path, and the panel
// and the extension's saved state live under the store id: give it the verified key.
void give_manifest_key(const fs::path& manifest, std::string_view developer_key) {
    std::string text = read_whole(manifest);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    json::parse_options options;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec, {}, options);
    if (ec || !parsed.is_object()) throw Error("manifest.json của tiện ích không đọc được");
    auto& fields = parsed.as_object();
    if (fields.contains("key")) return;
    fields["key"] = base64(developer_key);
    write_whole(manifest, json::serialize(parsed));
}

bool has_manifest(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / "manifest.json", ec));
}

fs::path with_suffix(const fs::path& folder, std::string_view suffix) {
    fs::path sibling = folder;
    sibling += std::string(suffix);
    return sibling;
}

// Puts the new copy in place by renames only, so `dest` is always either the old copy or the
// new one, never a half-deleted folder; the old one is removed only once the new one is in.
void swap_into_place(const fs::path& fresh, const fs::path& dest) {
    const fs::path old = with_suffix(dest, ".old");
    std::error_code ec;
    fs::remove_all(old, ec);
    const bool had = fs::exists(fs::symlink_status(dest, ec));
    if (had) {
        fs::rename(dest, old, ec);
        if (ec) throw Error("Không thay được bản tiện ích cũ: " + ec.message());
    }
    fs::rename(fresh, dest, ec);
    if (ec) {
        std::error_code back;
        if (had) fs::rename(old, dest, back);
        throw Error("Không đặt được bản tiện ích mới: " + ec.message());
    }
    fs::remove_all(old, ec);
}

bool fresh_stamp(const fs::path& stamp) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(stamp, ec))) return false;
    const auto written = fs::last_write_time(stamp, ec);
    if (ec) return false;
    const double seconds =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    return util::clock::now() - seconds < REFRESH;
}

std::string download_package(std::string_view chrome_ver) {
    const util::http::Request request{"GET", _crx_url(chrome_ver), {{"User-Agent", "Mozilla/5.0"}}};
    util::http::Options options;
    options.timeout = kDownloadLimit;
    options.deadline = kDownloadDeadline;
    options.https_only = true;
    options.max_redirects = kRedirects;
    options.max_body = kMaxPackage;
    return util::http::fetch(request, options);
}

// Downloads, verifies and unpacks a new copy; gives the package's size in bytes.
std::size_t install_new_copy(std::string_view chrome_ver, const fs::path& dir) {
    const std::string package = download_package(chrome_ver);
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw Error("Không tạo được thư mục tiện ích: " + ec.message());
    _unpack(package, dir);
    write_whole(dir / ".downloaded", util::python_float(util::clock::now()));
    return package.size();
}

}  // namespace

Store store() {
    return current_store();
}

void set_store_for_tests(std::string base_url, std::string ext_id) {
    current_store() = {std::move(base_url), std::move(ext_id)};
}

void reset_store_for_tests() {
    set_store_for_tests(std::string(kStoreBase), std::string(EXT_ID));
}

fs::path EXT_DIR() {
    return paths::get().DATA / "extensions" / "touchvpn";
}

std::string pick_location(std::string_view setting, std::string_view account_id) {
    if (setting == RANDOM) return std::string(LOCATIONS[md5_index(account_id, LOCATIONS.size())]);
    if (setting == RANDOM_US)
        return std::string(us_pool()[md5_index(account_id, us_pool().size())]);
    return std::string(setting.empty() ? BEST : setting);
}

std::string _crx_url(std::string_view chrome_ver) {
    return store().base_url +
           "/service/update2/crx?response=redirect&prodversion=" + std::string(chrome_ver) +
           "&acceptformat=crx2,crx3&x=id%3D" + store().ext_id + "%26uc";
}

void _unpack(std::string_view crx, const fs::path& dest) {
    const auto package = verify_package(crx, store().ext_id);
    const fs::path tmp = with_suffix(dest, ".tmp");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    if (ec) throw Error("Không tạo được thư mục giải nén tiện ích: " + ec.message());
    extract_zip(package.archive, tmp);
    if (!has_manifest(tmp)) throw Error(std::string(NO_MANIFEST));
    give_manifest_key(tmp / "manifest.json", package.developer_key);
    swap_into_place(tmp, dest);
}

fs::path _ensure_files(std::string_view chrome_ver, const LogFn& log) {
    const fs::path dir = EXT_DIR();
    const bool have = has_manifest(dir);
    if (have && fresh_stamp(dir / ".downloaded")) return dir;
    std::size_t size = 0;
    try {
        size = install_new_copy(chrome_ver, dir);
    } catch (const std::exception& failure) {
        // A copy whose swap could not be rolled back is gone and never counts as present.
        if (have && has_manifest(dir)) {
            log(std::string("[VPN] Không tải được bản mới, dùng bản đã có: ") + failure.what());
            return dir;
        }
        throw Error(std::string("Không tải được Touch VPN: ") + failure.what());
    }
    log("[VPN] Đã tải Touch VPN từ Chrome Web Store (" + std::to_string(size / 1024) + " KB)");
    return dir;
}

}  // namespace corvane::engine::vpn
