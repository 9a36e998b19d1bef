/*
 * Reads a reference file's bytes and modification time and takes its name apart. A
 * filesystem_error from either read is thrown anew with the path and the same error number, under
 * one message.
 */
#include "engine/muse/reference_files.hpp"

#include "util/files.hpp"

#include <filesystem>
#include <system_error>

namespace corvane::engine::muse {
namespace {

[[noreturn]] void unreadable(const std::string& path, int error) {
    throw std::filesystem::filesystem_error("Không đọc được tệp tham chiếu", path,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

std::string read_bytes(const std::string& path) {
    try {
        return util::files::read_whole(path);
    } catch (const std::filesystem::filesystem_error& e) {
        unreadable(path, e.code().value());
    }
}

std::int64_t modified_ns(const std::string& path) {
    try {
        return util::files::modified_ns(path);
    } catch (const std::filesystem::filesystem_error& e) {
        unreadable(path, e.code().value());
    }
}

std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string stem_of(const std::string& path) {
    const std::string name = file_name_of(path);
    // Cuts as many characters as the extension has, so "clip.mp4" with ".mp4" leaves "clip", and a
    // name without an extension stays whole.
    return name.substr(0, name.size() - util::files::extension_of(name).size());
}

}  // namespace corvane::engine::muse
