#pragma once

#include <cstddef>
#include <span>

// The interface files a packaged build carries, written by tools/bundle-gen.
namespace corvane::embedded_bundle {

struct File {
    const char* name;           // relative to the Corvane folder, "/"-separated
    const unsigned char* data;  // one zlib stream
    std::size_t size;
};

struct Table {
    std::span<const File> files;
    const char* stamp;  // 10 lower-case hexadecimal digits
};

// The table of this build, or nullptr when the build embeds nothing.
const Table* table();

}  // namespace corvane::embedded_bundle
