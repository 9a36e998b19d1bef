#include "engine/muse/reference_files.hpp"

#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) unreadable(path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) unreadable(path, errno);
    if (!S_ISREG(info.st_mode)) unreadable(path, EINVAL);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) unreadable(path, errno);
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string stem_of(const std::string& path) {
    const std::string name = file_name_of(path);
    return name.substr(0, name.size() - util::files::extension_of(name).size());
}

}  // namespace corvane::engine::muse
