#pragma once

// The files a Muse message carries: the task's references as the task keeps them, and each
// file as the send writes it.

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace corvane::engine::muse {

// One local file attached to a task's message. role: "ref", "video", "model", "rotate" or
// "character" (then label is the character's name).
struct RefItem {
    std::string path;
    std::string role = "ref";
    std::string label;

    bool operator==(const RefItem&) const = default;
    // Keys path, role, label, in this order.
    boost::json::object to_json() const {
        return {{"path", path}, {"role", role}, {"label", label}};
    }
};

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
