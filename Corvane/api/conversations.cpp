#include "api/conversations.hpp"

#include "util/files.hpp"

#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <stdexcept>

namespace corvane::api {
namespace {

// The same placeholder the Muse client falls back to; PIVRA_MUSE_URL gives the real one.
constexpr std::string_view kBuiltinMuseBase = "https://muse.example.com";

const boost::regex& uuid_pattern() {
    static const boost::regex pattern(
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return pattern;
}

}  // namespace

bool is_conversation_id(std::string_view text) {
    return boost::regex_match(text.begin(), text.end(), uuid_pattern());
}

std::optional<std::string> conversation_id_in(std::string_view link) {
    const std::string lower = util::files::lower_ascii(link);
    boost::smatch found;
    if (!boost::regex_search(lower, found, uuid_pattern())) return std::nullopt;
    return found.str();
}

std::string muse_base() {
    const char* set = std::getenv("PIVRA_MUSE_URL");
    std::string base = (set != nullptr && *set != '\0') ? set : std::string(kBuiltinMuseBase);
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

std::string muse_host() {
    const std::string base = muse_base();
    const auto url = boost::urls::parse_uri(base);
    return url ? std::string(url->host()) : base;
}

std::string conversation_url(std::string_view id) {
    if (!is_conversation_id(id)) throw std::invalid_argument("not a conversation id");
    return muse_base() + "/thread/" + std::string(id);
}

}  // namespace corvane::api
