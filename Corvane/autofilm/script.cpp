/*
 * Reads the parts of a film script that the film needs and builds the texts made from them:
 * project name, image and video prompts, and character names that do not clash. Two small readers
 * replace a missing or mistyped member with an empty text or list, so the functions above them
 * need no type checks of their own for members. Apart from the name search, which looks at the
 * saved characters, and the path check, which resolves against a folder, results depend on the
 * arguments alone.
 */
#include "autofilm/script.hpp"

#include "characters/characters.hpp"
#include "util/files.hpp"
#include "util/join.hpp"
#include "util/utf8.hpp"

#include <boost/json/array.hpp>

#include <set>

namespace corvane::autofilm {
namespace {

namespace json = boost::json;
namespace utf8 = util::utf8;

// The member's text, or "" when it is missing or not text.
std::string text_of(const json::object& record, std::string_view key) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The member's list, or an empty one when it is missing or not a list.
const json::array& list_of(const json::object& record, std::string_view key) {
    // Static because a reference to it is returned; a local array would be gone by then.
    static const json::array none;
    const auto* value = record.if_contains(key);
    return value && value->is_array() ? value->get_array() : none;
}

// The form in which names are compared, so that "LAN" and "lan" count as the same.
std::u32string folded(const std::string& text) {
    return utf8::fold(utf8::to_u32(text));
}

}  // namespace

bool has_scenes(const json::object& script) {
    return !list_of(script, "scenes").empty();
}

// Skipped scenes leave no gap: with prompts "A", blank, "B" the result is "A", "B", so an index
// here is not an index into the script's scenes.
std::vector<std::string> scene_prompts(const json::object& script) {
    std::vector<std::string> prompts;
    for (const auto& scene : list_of(script, "scenes")) {
        if (!scene.is_object()) continue;
        std::string prompt = utf8::strip(text_of(scene.get_object(), "prompt"));
        if (!prompt.empty()) prompts.push_back(std::move(prompt));
    }
    return prompts;
}

std::string film_title(const json::object& script) {
    std::string title = text_of(script, "title");
    return title.empty() ? "Phim" : title;
}

std::string film_style(const json::object& script, const std::string& requested) {
    const std::string own = text_of(script, "style");
    if (!own.empty()) return own;
    return requested.empty() ? "điện ảnh" : requested;
}

// Someone with a name but no look is left out entirely, since the design prompt needs both.
std::vector<CastMember> cast_of(const json::object& script) {
    std::vector<CastMember> cast;
    for (const auto& character : list_of(script, "characters")) {
        if (!character.is_object()) continue;
        CastMember member{text_of(character.get_object(), "name"),
                          text_of(character.get_object(), "look")};
        if (member.name.empty() || member.look.empty()) continue;
        // Trimmed once here, for its design prompt, its saved name, the label of its
        // references and the note that names it. A name of blanks only stays, to be refused
        // when the character is saved.
        member.name = utf8::strip(member.name);
        cast.push_back(std::move(member));
    }
    return cast;
}

// The prefix takes 7 of the 80 characters, so a title keeps its first 73.
std::string project_name(const std::string& title) {
    return utf8::cut("Phim - " + title, 80);
}

std::string design_prompt(const std::string& style, const CastMember& member) {
    return "Ảnh thiết kế nhân vật, phong cách: " + style + ". " + member.name + ": " + member.look +
           " Toàn thân, đứng thẳng nhìn thẳng về phía trước, nét mặt tự nhiên, nền trắng trơn, "
           "ánh sáng studio mềm, rõ từng chi tiết, không chữ, không vật thể khác.";
}

std::string scene_prompt(const std::string& prompt, const std::vector<db::RefItem>& refs) {
    std::vector<std::string> names;
    for (const auto& ref : refs) {
        // A character with several images is named once, at its first place: labels "An", "An",
        // "Bình" give "An, Bình". The linear search keeps that order, which a sorted set would
        // lose.
        if (std::find(names.begin(), names.end(), ref.label) == names.end())
            names.push_back(ref.label);
    }
    // Without attached images the note would refer to nothing, so the prompt goes out unchanged.
    if (names.empty()) return prompt;
    return prompt + " Ảnh đính kèm lần lượt là nhân vật: " + util::join(names, ", ") +
           " — giữ đúng khuôn mặt, màu sắc và trang phục theo ảnh.";
}

std::optional<std::string> first_file(const json::value& outputs) {
    if (!outputs.is_array() || outputs.get_array().empty()) return std::nullopt;
    const auto& first = outputs.get_array().front();
    if (!first.is_string()) return std::nullopt;
    return std::string(first.get_string());
}

std::optional<std::filesystem::path> first_output(const json::value& outputs,
                                                  const std::filesystem::path& root) {
    const auto file = first_file(outputs);
    if (!file) return std::nullopt;
    // The outputs come from stored data, so a path such as "../x" must not reach files outside
    // `root`.
    return util::files::resolve_inside(root / *file, root);
}

// The saved names are read afresh on each call and the chosen name is not reserved. Save one
// character before asking for the next name, or two equal names in a script get the same result.
std::string _char_name(const std::string& name, const std::string& title) {
    std::set<std::u32string> taken;
    for (const auto& character : characters::all_characters())
        taken.insert(folded(character.name));
    // Trimmed as the character list trims it when it saves the name.
    const std::string trimmed = utf8::strip(name);
    if (!taken.contains(folded(trimmed))) return trimmed;
    // For "Lan" in the film "Biển" with "lan" already saved, this gives "Lan (Biển)"; if that is
    // taken as well, the loop tries "Lan (Biển) 2", then 3.
    const std::string base = trimmed + " (" + utf8::cut(title, 30) + ")";
    std::string candidate = base;
    for (int counter = 2; taken.contains(folded(candidate)); ++counter)
        candidate = base + " " + std::to_string(counter);
    return candidate;
}

}  // namespace corvane::autofilm
