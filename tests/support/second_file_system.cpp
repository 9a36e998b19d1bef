/*
 * Gives a test a folder on another file system: a tmpfs mounted at the wanted place or, if that
 * fails and no size was asked for, a new folder in /dev/shm. When neither works, path_ stays empty
 * and why_not_ holds the reason.
 */
#include "support/second_file_system.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

std::optional<dev_t> device_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

}  // namespace

SecondFileSystem::SecondFileSystem(const fs::path& beside, const std::optional<std::string>& size) {
    fs::create_directories(beside);
    const std::string options = size ? "size=" + *size : "";
    if (::mount("tmpfs", beside.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = beside;
        path_ = beside;
        return;
    }
    why_not_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
    // A folder in /dev/shm cannot be held to a size of its own.
    if (size) return;
    const auto shared = device_of("/dev/shm");
    // Equal device numbers mean the same file system, which would be no second one.
    if (!shared || shared == device_of(beside.parent_path())) {
        why_not_ += ", and /dev/shm is not another file system";
        return;
    }
    std::string pattern = "/dev/shm/corvane-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern becomes the path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_not_ += ", and no folder can be made in /dev/shm";
        return;
    }
    path_ = pattern;
}

SecondFileSystem::~SecondFileSystem() {
    if (!mounted_.empty()) {
        ::umount2(mounted_.c_str(), MNT_DETACH);
        return;
    }
    std::error_code ignored;
    // The error code keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

}  // namespace corvane::test
