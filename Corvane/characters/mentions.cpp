/*
 * Finds a name in a prompt by trying each position from left to right. Letters are compared in the
 * folded text and word boundaries in the original, with one index for both, so the two strings
 * must be equally long.
 */
#include "characters/mentions.hpp"

#include "util/utf8.hpp"

namespace corvane::characters {
namespace {

namespace utf8 = util::utf8;

// Whether the name stands at `at` and no word character follows it.
bool name_at(const std::u32string& text, const std::u32string& folded_text,
             const std::u32string& folded_name, std::size_t at) {
    const std::size_t end = at + folded_name.size();
    // The length test comes first so that a name running past the end is turned down before
    // anything is compared.
    if (end > text.size() || folded_text.compare(at, folded_name.size(), folded_name) != 0) {
        return false;
    }
    return end == text.size() || !utf8::is_word_char(text[end]);
}

}  // namespace

std::optional<Mention> next_mention(const std::u32string& text, const std::u32string& folded_text,
                                    const std::u32string& folded_name, std::size_t from) {
    if (folded_name.empty()) return std::nullopt;
    for (std::size_t p = from; p < text.size(); ++p) {
        // Looks back even at `from` itself, so "Anna" is not found inside "Joanna" wherever the
        // search resumes.
        if (p > 0 && utf8::is_word_char(text[p - 1])) continue;
        if (text[p] == U'@' && name_at(text, folded_text, folded_name, p + 1)) {
            return Mention{p, p + 1 + folded_name.size()};
        }
        if (name_at(text, folded_text, folded_name, p)) {
            return Mention{p, p + folded_name.size()};
        }
    }
    return std::nullopt;
}

}  // namespace corvane::characters
