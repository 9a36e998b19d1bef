/*
 * Turns served JSON into an UpdateManifest, or throws before any of it reaches the caller.
 * read_manifest parses the text, signature_valid rebuilds the signed bytes through canonical() and
 * checks them against the key, and only then are the entries read and their paths put through
 * path_allowed. Path checks and path building share the same splitting helpers, so both agree on
 * what a piece is. vtuple stands apart: it turns a version into numbers that compare in order.
 */
#include "updater/manifest.hpp"

#include "updater/constants.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace corvane::updater {
namespace json = boost::json;
namespace {

// These separators are part of the signed bytes: changing one changes the message, and existing
// signatures stop verifying.
constexpr util::JsonStyle kSignedStyle{",", ":", false};

// Keeps empty pieces, so "a//b" gives "a", "", "b" and an empty text gives one empty piece. The
// result therefore has at least one element, which path_allowed needs for back(). The pieces are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto stop = text.find(separator, start);
        // For the last piece `stop` is npos, and substr cuts the oversized length down to what is
        // left.
        pieces.push_back(text.substr(start, stop - start));
        if (stop == std::string_view::npos) return pieces;
        start = stop + 1;
    }
}

// The path's pieces that name something: empty and "." pieces dropped.
std::vector<std::string_view> named_pieces(std::string_view path) {
    auto pieces = split(path, '/');
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty() || piece == "."; });
    return pieces;
}

// The version as Python's str() would write it, so that numbers compare as they read.
std::string version_text(const json::value& version) {
    switch (version.kind()) {
        case json::kind::string:
            return std::string(version.get_string());
        case json::kind::int64:
            return std::to_string(version.get_int64());
        case json::kind::uint64:
            return std::to_string(version.get_uint64());
        case json::kind::double_:
            return util::python_float(version.get_double());
        default:
            // A lone "-" has no digits, so whole_number refuses it and vtuple answers {0}.
            return "-";  // none, booleans, lists and objects are no number
    }
}

// Accepts blanks around one optional sign and decimal digits: " +7 " gives 7 and "-3" gives -3,
// while "", "--1" and "2b" give nothing.
std::optional<std::int64_t> whole_number(std::string_view piece) {
    const std::string text = util::utf8::strip(piece);
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Only digits are parsed, so `value` is never negative and negating it below cannot overflow.
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc()) return std::nullopt;  // too long to be a version piece
    return negative ? -value : value;
}

// Copies the value with the members of objects at every depth in byte order of their keys. Arrays
// keep their order, since it carries meaning.
json::value sorted(const json::value& value) {
    if (value.is_array()) {
        json::array out;
        for (const auto& item : value.get_array())
            out.push_back(sorted(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : value.get_object())
        members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // A JSON object keeps insertion order, so filling it from the sorted pointers fixes the order
    // in which it is written out.
    json::object out;
    for (const auto* member : members)
        out.emplace(member->key(), sorted(member->value()));
    return out;
}

// Takes the result of if_contains directly, so a missing key (null) is simply refused. Upper-case
// digits are refused too.
bool is_sha256(const json::value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_string();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The parser stores an integer as int64 when it fits and as uint64 only above that range, so both
// kinds are read. Negative numbers and doubles, even 5.0, give nothing; 0 is a valid count.
std::optional<std::uint64_t> byte_count(const json::value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) {
        return static_cast<std::uint64_t>(value->get_int64());
    }
    return std::nullopt;
}

[[noreturn]] void malformed() {
    throw Error("Bản cập nhật trên máy chủ không đúng định dạng");
}

// The path is checked first, so that the later error can name the file.
ManifestFile read_entry(const json::value& entry) {
    if (!entry.is_object()) malformed();
    const auto* path = entry.get_object().if_contains("path");
    if (path == nullptr || !path->is_string()) malformed();
    ManifestFile file;
    file.path = std::string(path->get_string());
    if (!path_allowed(file.path)) throw Error("Đường dẫn lạ trong bản cập nhật: " + file.path);
    const auto& fields = entry.get_object();
    const auto size = byte_count(fields.if_contains("size"));
    const auto gz = byte_count(fields.if_contains("gz"));
    if (!is_sha256(fields.if_contains("sha256")) || !size || !gz) {
        throw Error("Bản cập nhật trên máy chủ ghi sai thông tin file: " + file.path);
    }
    // at() cannot fail here: is_sha256 has already found the key and its string.
    file.sha256 = std::string(fields.at("sha256").get_string());
    file.size = *size;
    file.gz = *gz;
    return file;
}

}  // namespace

// "1.10.2" gives {1, 10, 2}, which is greater than {1, 9}, although as text it would sort lower.
// One bad piece spoils the whole version: "1.2b" gives {0}, not {1}.
std::vector<std::int64_t> vtuple(const json::value& version) {
    std::vector<std::int64_t> numbers;
    // Must stay a named variable: the pieces in the loop are views into it.
    const std::string text = version_text(version);
    for (const auto piece : split(text, '.')) {
        const auto number = whole_number(piece);
        if (!number) return {0};
        numbers.push_back(*number);
    }
    return numbers;
}

std::string canonical(const json::object& manifest) {
    // Works on a copy, so the caller's manifest keeps its "sig". The order that erase() leaves
    // behind does not matter, because the members are sorted next.
    json::object unsigned_part = manifest;
    unsigned_part.erase("sig");
    return util::json_text(sorted(unsigned_part), kSignedStyle);
}

PublicKey decode_public_key(std::string_view base64) {
    PublicKey key{};
    std::size_t length = 0;
    // Without an end pointer the decoder fails on trailing characters. A shorter key decodes
    // without error, so the length is compared as well.
    if (sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size()) {
        throw std::invalid_argument("the update key is not 32 bytes of base64");
    }
    return key;
}

bool signature_valid(const json::object& manifest, const PublicKey& key) {
    // sodium_init returns 1 when the library is already initialised; only a negative result is a
    // failure.
    if (sodium_init() < 0) return false;
    const auto* sig = manifest.if_contains("sig");
    if (sig != nullptr && !sig->is_string()) return false;
    // As a lenient base64 reader does: characters outside the alphabet are skipped.
    std::string text;
    // A missing "sig" leaves `text` empty; it decodes to 0 bytes and fails the length check below.
    if (sig != nullptr) {
        for (char c : sig->get_string()) {
            const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                     (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
            if (in_alphabet) text += c;
        }
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer the decoder can stop early and still report success, so `end` must have
    // reached the end of the text, and exactly 64 bytes must have come out.
    if (sodium_base642bin(signature.data(), signature.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != signature.size()) {
        return false;
    }
    // The message is rebuilt from the parsed values, so blanks and key order in the served text do
    // not affect the result.
    const std::string message = canonical(manifest);
    return crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

bool path_allowed(std::string_view path) {
    using namespace std::string_view_literals;
    if (path.empty() || path.front() == '/') return false;
    // The sv suffix keeps the NUL in the set; a plain C string would end before it. Backslash and
    // colon are refused because Windows reads them as a separator and a drive mark.
    if (path.find_first_of("\\:\0"sv) != std::string_view::npos) return false;
    const auto pieces = split(path, '/');
    if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return false;
    // "bin/" ends in an empty piece and "bin/." in ".".
    if (pieces.back().empty() || pieces.back() == ".") return false;  // names a folder
    const auto named = named_pieces(path);
    if (named.empty()) return false;
    // The first named piece counts, in lower case: "./Data/x" is compared as "data", since some
    // file systems ignore case.
    const std::string top = util::files::lower_ascii(named.front());
    return std::find(KEEP_DIRS.begin(), KEEP_DIRS.end(), top) == KEEP_DIRS.end();
}

// "./bin//a.dll" becomes bin/a.dll. A ".." piece is kept, so path_allowed has to come first when
// the path is to be installed.
std::filesystem::path relative_path(std::string_view path) {
    std::filesystem::path relative;
    for (const auto piece : named_pieces(path))
        relative /= std::string(piece);
    return relative;
}

UpdateManifest read_manifest(std::string_view text, const PublicKey& key) {
    // With an error code the parser reports bad input instead of throwing, so the user gets the
    // text below.
    boost::system::error_code ec;
    const json::value parsed = json::parse(text, ec);
    if (ec) throw Error("Bản cập nhật trên máy chủ không phải JSON hợp lệ");
    return read_manifest(parsed, key);
}

UpdateManifest read_manifest(const json::value& parsed, const PublicKey& key) {
    if (!parsed.is_object()) malformed();
    UpdateManifest manifest;
    // Copied whole before the check, because keys this code does not know are signed as well.
    manifest.raw = parsed.get_object();
    if (!signature_valid(manifest.raw, key)) {
        throw Error("Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua");
    }
    const auto* files = manifest.raw.if_contains("files");
    if (files == nullptr || !files->is_array()) malformed();
    for (const auto& entry : files->get_array())
        manifest.files.push_back(read_entry(entry));

    const auto* version = manifest.raw.if_contains("version");
    if (version == nullptr || !version->is_string()) {
        throw Error("Bản cập nhật trên máy chủ không ghi phiên bản");
    }
    manifest.version = std::string(version->get_string());
    // Notes are optional and stay empty when absent, but a value that is not a string rejects the
    // manifest.
    if (const auto* notes = manifest.raw.if_contains("notes")) {
        if (!notes->is_string()) malformed();
        manifest.notes = std::string(notes->get_string());
    }
    return manifest;
}

}  // namespace corvane::updater
