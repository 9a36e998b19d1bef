/*
 * Answers a request for a file on disk with the whole file, one byte range, or no body when the
 * client's copy is current. The file's size and time are read once, and the validators, the range
 * limits and the headers all derive from that one reading. The client's copy is checked first,
 * then If-Range, then the range itself. The reply only names the path and span to send; no file
 * content is read here.
 */
#include "api/http/file_reply.hpp"

#include "api/http/replies.hpp"
#include "util/files.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace corvane::api {
namespace {

struct FileFacts {
    std::uint64_t size;
    std::time_t modified;  // whole seconds
    std::string etag;
};

// Gives nullopt for a directory or other non-regular file as well as for a missing one, and the
// caller turns both into a 404.
std::optional<FileFacts> facts_of(const std::filesystem::path& path) {
    const auto status = util::files::status_of(path);
    if (!status || !status->regular) return std::nullopt;
    const auto nanos = static_cast<std::uint64_t>(status->modified_ns);
    char tag[64];
    // Hex of the nanosecond time and the size, inside the quotes an ETag needs. Two writes within
    // one second can thus differ here though their Last-Modified is equal; a size of 4096 ends the
    // tag in "-1000".
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(nanos),
                  static_cast<unsigned long long>(status->size));
    return FileFacts{status->size, static_cast<std::time_t>(status->modified_s), tag};
}

std::string http_date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm parts{};
    const std::string copy(text);
    const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // The date must fill the whole header: trailing text makes it unreadable, and it is then
    // ignored.
    if (end == nullptr || *end != '\0') return std::nullopt;
    return ::timegm(&parts);
}

bool client_copy_current(const Request& request, const FileFacts& facts) {
    // When tags are sent they alone decide, even if none matches; the date, with its whole
    // seconds, is only a fallback.
    if (const auto tags = request.header("If-None-Match")) return etag_listed(*tags, facts.etag);
    if (const auto since = request.header("If-Modified-Since")) {
        const auto time = parse_http_date(*since);
        return time && facts.modified <= *time;
    }
    return false;
}

// Accepts digits only, from first to last: an empty text, a sign, "12x" or a value beyond 64 bits
// gives nullopt.
std::optional<std::uint64_t> number(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || stop != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Both ends are inclusive. A default-made value means a well-formed range that the file cannot
// satisfy, which becomes a 416.
struct ByteRange {
    bool satisfiable = false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n"; nullopt for anything else (several
// ranges included), which sends the whole file.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return std::nullopt;
    const std::string_view range = header.substr(prefix.size());
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view from = range.substr(0, dash);
    const std::string_view to = range.substr(dash + 1);
    if (from.empty()) {
        const auto suffix = number(to);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return ByteRange{};
        // The last n bytes, cut to the file's size so the subtraction cannot wrap: for 1000 bytes,
        // "-200" gives 800 to 999 and "-5000" gives 0 to 999.
        return ByteRange{true, size - std::min(*suffix, size), size - 1};
    }
    const auto first = number(from);
    // An open end becomes the largest value and is cut to the last byte below: "500-" of 1000
    // bytes gives 500 to 999.
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
    if (!first || !last || *last < *first) return std::nullopt;
    // Also catches an empty file, so `size - 1` below cannot wrap.
    if (*first >= size) return ByteRange{};
    return ByteRange{true, *first, std::min(*last, size - 1)};
}

}  // namespace

bool etag_listed(std::string_view header, std::string_view etag) {
    std::size_t start = 0;
    while (start <= header.size()) {
        auto stop = header.find(',', start);
        if (stop == std::string_view::npos) stop = header.size();
        std::string_view item = header.substr(start, stop - start);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // Drops the weak mark, so W/"a-b" counts as equal to "a-b".
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
        start = stop + 1;
    }
    return false;
}

Response file_reply(const Request& request, const std::filesystem::path& path,
                    const std::string& content_type) {
    const auto facts = facts_of(path);
    if (!facts) throw HttpError(404);

    Response response;
    response.set_header("Content-Type", content_type);
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", facts->etag);
    response.set_header("Last-Modified", http_date(facts->modified));
    // Returns before a file span is set, so the 304 carries the validators but no content.
    if (client_copy_current(request, *facts)) {
        response.status = 304;
        return response;
    }
    response.file = FileSpan{path, 0, facts->size};

    const auto range_header = request.header("Range");
    const auto if_range = request.header("If-Range");
    // If-Range must equal the current tag exactly; any other value gets the whole file, so a
    // client does not join a new piece to an old copy.
    if (!range_header || (if_range && *if_range != facts->etag)) return response;
    const auto range = parse_range(*range_header, facts->size);
    if (!range) return response;
    if (!range->satisfiable) {
        response.status = 416;
        // Takes back the whole-file span set above, which would otherwise be sent with the 416.
        response.file.reset();
        response.set_header("Content-Range", "bytes */" + std::to_string(facts->size));
        return response;
    }
    response.status = 206;
    // The span wants a length while the range ends are inclusive, hence the 1: 800 to 999 is 200
    // bytes, announced as "bytes 800-999/1000".
    response.file = FileSpan{path, range->first, range->last - range->first + 1};
    response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                             std::to_string(range->last) + "/" +
                                             std::to_string(facts->size));
    return response;
}

}  // namespace corvane::api
