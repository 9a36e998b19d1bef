/*
 * Recognises conversation ids and builds page addresses from them. One pattern serves both the
 * whole-text check and the search inside a link, so an id found by the search also passes the
 * check made before an address is built.
 */
#include "api/conversations.hpp"

#include "engine/muse/address.hpp"
#include "util/files.hpp"

#include <boost/regex.hpp>

#include <stdexcept>

namespace corvane::api {
namespace {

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
    // The pattern knows only lower-case hex digits, so an id pasted as "AB12..." would not be
    // found without this.
    const std::string lower = util::files::lower_ascii(link);
    boost::smatch found;
    if (!boost::regex_search(lower, found, uuid_pattern())) return std::nullopt;
    return found.str();
}

std::string conversation_url(std::string_view id) {
    if (!is_conversation_id(id)) throw std::invalid_argument("not a conversation id");
    return engine::muse::MUSE_BASE() + "/thread/" + std::string(id);
}

}  // namespace corvane::api
