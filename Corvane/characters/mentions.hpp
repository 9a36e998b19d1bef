#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::characters {

// Where a name is mentioned, in code points of the text; the span includes a leading "@".
struct Mention {
    std::size_t start;
    std::size_t end;
};

// The leftmost mention at or after `from` of `folded_name` in `text`: the name, optionally
// preceded by one "@", with no word character just before the mention nor just after the
// name. `folded_text` and `folded_name` are case-folded code point by code point, so their
// positions match `text`'s.
std::optional<Mention> next_mention(const std::u32string& text, const std::u32string& folded_text,
                                    const std::u32string& folded_name, std::size_t from);

}  // namespace corvane::characters
