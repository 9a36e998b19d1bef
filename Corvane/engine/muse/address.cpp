#include "engine/muse/address.hpp"

#include "util/diagnostic_log.hpp"

#include <boost/url/parse.hpp>

#include <atomic>
#include <cstdlib>

namespace corvane::engine::muse {
namespace {

// The base address in `text` (trailing slashes removed), or empty when it is no http or
// https address with a host and without query or fragment.
std::string base_in(std::string_view text) {
    const auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return "";
    const auto scheme = url->scheme_id();
    if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
        url->encoded_host().empty() || url->has_query() || url->has_fragment() ||
        url->has_userinfo()) {
        return "";
    }
    std::string base(text);
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

}  // namespace

std::string MUSE_BASE() {
    const char* setting = std::getenv("PIVRA_MUSE_URL");
    if (!setting || !*setting) return std::string(DEFAULT_MUSE_BASE);
    std::string base = base_in(setting);
    if (!base.empty()) return base;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        util::diag::logger("muse")->warn(
            "PIVRA_MUSE_URL không phải địa chỉ http(s) hợp lệ, dùng {}", DEFAULT_MUSE_BASE);
    }
    return std::string(DEFAULT_MUSE_BASE);
}

std::string MUSE_URL() {
    return MUSE_BASE() + "/thread/new";
}

std::string muse_host() {
    const std::string base = MUSE_BASE();
    return std::string(boost::urls::parse_absolute_uri(base)->encoded_host());
}

}  // namespace corvane::engine::muse
