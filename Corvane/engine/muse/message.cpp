/*
 * Builds the text of a generation request and the JavaScript call that hands a text, its
 * attachments and a session id to the page. Apart from the base64 data, every value enters the
 * call through js_arg.
 */
#include "engine/muse/message.hpp"

#include "engine/muse/page_values.hpp"
#include "util/utf8.hpp"

namespace corvane::engine::muse {

std::string build_message(std::string_view kind, std::string_view prompt, std::string_view ratio) {
    // A ratio that RATIO_VI does not hold is written as given: "16:9" becomes "16:9 ngang", "21:9"
    // stays "21:9".
    std::string_view label = ratio;
    for (const auto& [known, name] : RATIO_VI) {
        if (known == ratio) label = name;
    }
    std::string text;
    if (kind == "remix") {
        text.append("[Remix video · tỷ lệ ")
            .append(label)
            .append(" · tạo video mới dựa trên video tham chiếu đính kèm]\n");
    } else {
        // Any kind other than "remix" and "image" is worded as a video request.
        text.append("[")
            .append(kind == "image" ? "Tạo ảnh" : "Tạo video")
            .append(" · tỷ lệ ")
            .append(label)
            .append("]\n");
    }
    return text + util::utf8::strip(prompt);
}

std::string send_expression(std::string_view text, const std::vector<Attachment>& atts,
                            const std::optional<std::string>& session_id) {
    std::size_t data = 0;
    for (const auto& att : atts)
        data += att.dataBase64.size() + 256;
    std::string out;
    out.reserve(text.size() * 6 + data + 128);
    out += "window.__cv.send(";
    out += js_arg(text);
    out += ", [";
    for (std::size_t i = 0; i < atts.size(); ++i) {
        const Attachment& att = atts[i];
        if (i > 0) out += ", ";
        out += "{\"kind\": " + js_arg(att.kind);
        out += ", \"filename\": " + js_arg(att.filename);
        out += ", \"mimeType\": " + js_arg(att.mimeType);
        // Base64 needs no escaping: it is copied as it is.
        out += ", \"dataBase64\": \"";
        out += att.dataBase64;
        out += "\"}";
    }
    out += "], ";
    // No session gives the bare word null, not a quoted string.
    out += session_id ? js_arg(*session_id) : "null";
    out += ")";
    return out;
}

}  // namespace corvane::engine::muse
