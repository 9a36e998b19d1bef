#include "platform/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

std::string read_proc_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::vector<std::string> list_proc_folder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Stepped with an error code: a folder of a process that ends meanwhile stops the listing
    // instead of throwing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace corvane::platform
