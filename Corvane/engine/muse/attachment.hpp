#pragma once

// One file sent inside a Muse message.

#include <string>
#include <string_view>

namespace corvane::engine::muse {

// The fields in the order the send writes them.
struct Attachment {
    std::string kind;      // "image" or "video"
    std::string filename;  // a bare name with its extension
    std::string mimeType;
    std::string dataBase64;  // standard alphabet, "=" padding, no line breaks

    bool operator==(const Attachment&) const = default;
};

// `data` as an attachment.
Attachment _att(std::string filename, std::string_view data, std::string mime,
                std::string kind = "image");

}  // namespace corvane::engine::muse
