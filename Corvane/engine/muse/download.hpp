#pragma once

// Reading result files through the page, piece by piece.

#include <cstdint>
#include <string_view>

namespace corvane::engine::muse {

// The length asked for in every piece request.
inline constexpr std::int64_t SLICE = 2097152;
// The largest file size a page is believed: a bigger one is a page gone wrong.
inline constexpr std::int64_t MAX_DOWNLOAD = std::int64_t{4} << 30;

// Where the pieces of one file go. Its calls run on a worker thread, one at a time.
class PieceSink {
public:
    virtual ~PieceSink() = default;
    // Before the first piece, with the file's size as the page gives it (within MAX_DOWNLOAD).
    virtual void begin(std::int64_t size) = 0;
    // Decodes one piece of base64 text and keeps its bytes; gives how many there were. Throws
    // GenerationError for text that is not standard base64.
    virtual std::int64_t add(std::string_view base64) = 0;
};

}  // namespace corvane::engine::muse
