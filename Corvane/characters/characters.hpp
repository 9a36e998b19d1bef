#pragma once

#include "db/task_rows.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::characters {

// Extensions a character image may have, compared in lower case.
inline constexpr std::array<std::string_view, 5> IMG_EXT{".png", ".jpg", ".jpeg", ".webp", ".bmp"};

// A row of `characters` with `images` decoded.
struct CharacterRow {
    std::string id;
    std::string name;
    std::string note;
    std::vector<std::string> images;
    double created_at = 0;

    boost::json::object to_json() const;
};

// Every character, oldest first; `images` keeps only the files that still exist.
std::vector<CharacterRow> all_characters();

// The characters that the prompt names, each once, in the order of their first accepted
// mention. Longer names are matched first and a mention that starts inside one already
// taken does not count. Without a list, all_characters() is used.
std::vector<CharacterRow> find_in_prompt(std::string_view prompt,
                                         const std::vector<CharacterRow>& chars);
std::vector<CharacterRow> find_in_prompt(std::string_view prompt);

// The images of the characters that the prompt names, as references of role "character".
std::vector<db::RefItem> refs_for(std::string_view prompt, const std::vector<CharacterRow>& chars);
std::vector<db::RefItem> refs_for(std::string_view prompt);

// Copies the sources that are image files into the characters folder as
// "<cid>_<ms>_<start+i><ext>"; i counts skipped sources too. A copy never replaces a file:
// on a clash the next free time value is taken. Returns the copies' paths in source order.
std::vector<std::string> copy_in(std::string_view cid, const std::vector<std::string>& sources,
                                 std::size_t start = 0);

// Creates a character and returns its id. Refusals (ValidationError): blank name, a name
// taken (ASCII letters compared without case), no usable image.
std::string create(std::string_view name, const std::vector<std::string>& sources,
                   std::string_view note = "");

struct CharacterEdit {
    std::optional<std::string> name = {};  // blank: the old name stays
    std::optional<std::string> note = {};  // empty clears the note
    std::vector<std::string> add = {};     // source images to copy in
    std::vector<std::string> remove = {};  // stored image paths to drop
};

// Edits a character. Every refusal is checked before anything changes; removed image files
// are deleted only after the row is written, so a refused or failed edit loses nothing.
void update(std::string_view cid, const CharacterEdit& edit);

// Deletes the row and then its image files; an unknown id changes nothing.
void delete_character(std::string_view cid);

}  // namespace corvane::characters
