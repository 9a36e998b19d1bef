/*
 * Looks up program files by name, either in a compressed table linked into the program or in the
 * source folder on disk. The presence of the table decides: with it the disk is not consulted,
 * even for a name the table lacks. Without it, names under "static/" are checked and then read
 * from that folder, and other names must match a fixed entry. An unknown name gives nullopt, while
 * a file that exists but cannot be read or unpacked throws.
 */
#include "bundle.hpp"

#include "embedded_bundle.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::bundle {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStaticPrefix = "static/";

std::string inflate(const embedded_bundle::File& file) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
    // zlib's input pointer is not const by default, but inflate does not write through it.
    stream.next_in = const_cast<Bytef*>(file.data);
    stream.avail_in = static_cast<uInt>(file.size);
    std::string out;
    char buffer[1 << 15];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = ::inflate(&stream, Z_NO_FLUSH);
        // Only the filled part of the buffer is added: a file of 40000 bytes comes out as 32768
        // and then 7232.
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // Released before the result is checked, so the error path frees the stream too.
    inflateEnd(&stream);
    // Data that ends early or is damaged leaves the loop with another code, and partial output is
    // not returned.
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("embedded file " + std::string(file.name) + " does not inflate");
    }
    return out;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return content;
}

// A name below "static/" that stays inside that folder: no absolute part, no "..", no NUL,
// no backslash, and inside the folder once links are resolved.
std::optional<fs::path> static_path(std::string_view rest) {
    if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string_view::npos ||
        rest.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path relative(rest);
    for (const auto& part : relative) {
        // Compared part by part, so "a..b.js" is accepted while "lib/../main.js" is refused
        // although it would stay inside.
        if (part == "..") return std::nullopt;
    }
    const fs::path folder = SOURCES().at("static");
    const fs::path full = folder / relative;
    // The checks above look at the text alone; this one also catches a link that leads out of the
    // folder.
    if (!util::files::is_inside(full, folder)) return std::nullopt;
    return full;
}

}  // namespace

bool available() {
    // A table without entries still counts, so such a build does not turn to the disk.
    return embedded_bundle::table() != nullptr;
}

std::optional<std::string> STAMP() {
    if (const auto* table = embedded_bundle::table()) return std::string(table->stamp);
    return std::nullopt;
}

fs::path HERE() {
    return paths::get().RES / "Corvane";
}

std::map<std::string, fs::path> SOURCES() {
    return {{"static", HERE() / "static"},
            {"engine/page_helper.js", HERE() / "engine" / "page_helper.js"}};
}

std::optional<std::string> get(std::string_view name) {
    if (const auto* table = embedded_bundle::table()) {
        for (const auto& file : table->files) {
            if (name == file.name) return inflate(file);
        }
        return std::nullopt;
    }
    if (name.starts_with(kStaticPrefix)) {
        // "static/lib/api.js" is looked up as "lib/api.js"; a refused name looks the same to the
        // caller as a missing file.
        const auto path = static_path(name.substr(kStaticPrefix.size()));
        return path ? read_file(*path) : std::nullopt;
    }
    const auto sources = SOURCES();
    const auto entry = sources.find(std::string(name));
    if (entry == sources.end()) return std::nullopt;
    return read_file(entry->second);
}

std::optional<std::string> text(std::string_view name) {
    auto bytes = get(name);
    // A missing file passes through as nullopt; only existing content is checked.
    if (bytes && !util::utf8::is_valid(*bytes)) {
        throw std::runtime_error(std::string(name) + " is not valid UTF-8");
    }
    return bytes;
}

}  // namespace corvane::bundle
