#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

// A folder on another file system than the one of `beside`'s parent, for the life of the
// object: a tmpfs mounted at `beside` when this process may mount one (of `size`, when given,
// so that it can be filled), else, when no size is asked for, a folder of its own under
// /dev/shm if that lies on another device. Without either, ready() is false and why_not()
// says why.
class SecondFileSystem {
public:
    explicit SecondFileSystem(const std::filesystem::path& beside,
                              const std::optional<std::string>& size = std::nullopt);
    SecondFileSystem(const SecondFileSystem&) = delete;
    SecondFileSystem& operator=(const SecondFileSystem&) = delete;
    ~SecondFileSystem();

    bool ready() const { return !path_.empty(); }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path mounted_;
    std::string why_not_;
};

}  // namespace corvane::test
