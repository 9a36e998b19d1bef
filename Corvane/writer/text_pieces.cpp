/*
 * Builds request fragments by plain concatenation: nothing is escaped, and only the idea and the
 * optional values are trimmed.
 */
#include "writer/text_pieces.hpp"

#include "util/utf8.hpp"

namespace corvane::writer {

std::string_view ratio_label(std::string_view ratio) {
    for (const auto& [known, label] : RATIO_VI) {
        if (known == ratio) return label;
    }
    // An unknown ratio comes back as the caller's own view, valid only as long as the text behind
    // it.
    return ratio;
}

std::string json_example(std::string_view example) {
    return std::string(kFence) + "json\n" + std::string(example) + "\n" + std::string(kFence);
}

std::string info_block(std::string_view idea_label, std::string_view idea,
                       const std::vector<InfoLine>& optional) {
    std::string out = std::string(idea_label) + util::utf8::strip(idea);
    for (const auto& line : optional) {
        const std::string value = util::utf8::strip(line.value);
        // Tested before the line break is added, so a skipped value leaves no blank line.
        if (value.empty()) continue;
        out += '\n';
        out += line.label;
        out += value;
        out += line.suffix;
    }
    return out;
}

}  // namespace corvane::writer
