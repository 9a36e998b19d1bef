/*
 * Decides whether an answer is worth compressing and whether the client takes gzip, then replaces
 * the body in place. The cheap tests on the answer come first, the Accept-Encoding header is
 * parsed next, and compression runs last. The headers change only once the new body is there, so a
 * failure leaves the answer as it was.
 */
#include "api/http/compression.hpp"

#include "util/gzip.hpp"

#include <zlib.h>

#include <limits>
#include <optional>
#include <stdexcept>

namespace corvane::api {
namespace {

// Smaller answers gain too little to pay for the compression.
constexpr std::size_t kSmallest = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

bool is_gzip(std::string_view coding) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "GZIP" matches too.
    return coding.size() == 4 && (coding[0] | 0x20) == 'g' && (coding[1] | 0x20) == 'z' &&
           (coding[2] | 0x20) == 'i' && (coding[3] | 0x20) == 'p';
}

// A weight of q=0 (0, 0.0, 0.000) refuses the coding.
bool refused(std::string_view parameters) {
    for (std::size_t at = 0; at < parameters.size();) {
        auto end = parameters.find(';', at);
        if (end == std::string_view::npos) end = parameters.size();
        const auto parameter = trimmed(parameters.substr(at, end - at));
        if (parameter.size() >= 2 && (parameter[0] | 0x20) == 'q' && parameter[1] == '=') {
            // Refused when nothing but zeros and dots is left: "0.000" is refused, while "0.001"
            // leaves a 1 and is accepted.
            return trimmed(parameter.substr(2)).find_first_not_of("0.") == std::string_view::npos;
        }
        at = end + 1;
    }
    return false;
}

// Text shrinks several times over; pictures and videos are compressed already.
bool is_text(std::optional<std::string_view> type) {
    return type && (type->starts_with("text/") || type->starts_with("application/json") ||
                    type->starts_with("application/javascript"));
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    // With `at` equal to the size the item is empty and matches nothing; the next step goes past
    // the end and stops the loop.
    for (std::size_t at = 0; at <= accept_encoding.size();) {
        auto end = accept_encoding.find(',', at);
        if (end == std::string_view::npos) end = accept_encoding.size();
        const auto item = accept_encoding.substr(at, end - at);
        const auto semicolon = item.find(';');
        if (is_gzip(trimmed(item.substr(0, semicolon)))) {
            // The first gzip entry decides: "br, gzip;q=0" gives false without looking further.
            return semicolon == std::string_view::npos || !refused(item.substr(semicolon + 1));
        }
        at = end + 1;
    }
    return false;
}

void compress_for(const Request& request, Response& response) {
    // The upper bound is the range of zlib's uInt byte counts. Status 200 alone passes, which
    // keeps partial answers out: their Content-Range counts bytes of the uncompressed file.
    if (response.file || response.status != 200 || response.body.size() < kSmallest ||
        response.body.size() > std::numeric_limits<uInt>::max() ||
        response.header("Content-Encoding") || !is_text(response.header("Content-Type"))) {
        return;
    }
    const auto accepted = request.header("Accept-Encoding");
    if (!accepted || !accepts_gzip(*accepted)) return;
    try {
        // Assigned only after gzip has returned, so an exception leaves the original body whole.
        response.body = util::gzip(response.body);
    } catch (const std::runtime_error&) {
        return;  // sent as it is: compression only saves time
    }
    response.set_header("Content-Encoding", "gzip");
    response.set_header("Vary", "Accept-Encoding");
}

}  // namespace corvane::api
