#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::updater {

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; ends the digest.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The file's SHA-256 in lower-case hexadecimal, read in pieces of 1 MiB. Throws when the
// file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace corvane::updater
