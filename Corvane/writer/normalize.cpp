/*
 * Turns a parsed JSON reply into the writer's own records, tolerating what Muse leaves out or gets
 * slightly wrong. One shared filter drops list items that lack their essential text, and the rest
 * are copied field by field as one-line strings. A reply is refused with a FormatError when it is
 * not JSON or when too little is left after the filter. The error's text is written to be shown to
 * the user as the reason.
 */
#include "writer/normalize.hpp"

#include "util/utf8.hpp"
#include "writer/values.hpp"

#include <algorithm>
#include <string>

namespace corvane::writer {
namespace {

const std::string kUnreadable = "không đọc được JSON";

// Calls keep(item, position from 1) for every object of the list under `key` whose `needed`
// member has a non-empty one-line text.
template <class Keep>
void for_usable(const boost::json::object& reply, std::string_view key, std::string_view needed,
                Keep&& keep) {
    // With no list to walk, `keep` is not called and the caller's record stays empty, which the
    // callers turn into a refusal where the list is essential.
    const boost::json::array* list = list_or_empty(reply, key);
    if (list == nullptr) return;
    std::int64_t position = 0;
    for (const auto& item : *list) {
        // Counted before the filter, so dropped items still use up a number: if the second of
        // three is unusable, the others arrive as 1 and 3.
        ++position;
        // The kind is tested first because get_object() requires the value to be an object.
        if (item.is_object() && !_one_line(item.get_object(), needed).empty()) {
            keep(item.get_object(), position);
        }
    }
}

// The member unchanged when it is given, else `fallback`.
boost::json::value given_or(const boost::json::object& o, std::string_view key,
                            boost::json::value fallback) {
    const boost::json::value* v = o.if_contains(key);
    // A given value keeps its JSON type, so a scene number may stay a number or a string. The
    // dereference relies on is_empty_value() answering true for a null pointer.
    return is_empty_value(v) ? std::move(fallback) : *v;
}

// Accepts the forms Muse may use: a list of names, or a single value in place of a list, so "An"
// becomes a list of one. A missing member gives no names.
std::vector<std::string> scene_characters(const boost::json::value* v) {
    std::vector<std::string> names;
    if (is_empty_value(v)) return names;
    if (!v->is_array()) return {_one_line(v)};
    for (const auto& item : v->get_array())
        names.push_back(_one_line(&item));
    return names;
}

}  // namespace

PromptList normalize_prompts(const boost::json::object& reply) {
    PromptList out;
    for_usable(reply, "prompts", "prompt", [&](const boost::json::object& e, std::int64_t) {
        out.prompts.push_back({_one_line(e, "title"), _one_line(e, "prompt")});
    });
    if (out.prompts.empty()) throw FormatError("không có prompt");
    return out;
}

ShortScript normalize_script(const boost::json::object& reply) {
    ShortScript out;
    for_usable(reply, "scenes", "prompt", [&](const boost::json::object& e, std::int64_t p) {
        // A scene without its own number takes its position in the reply, so the third item gets 3
        // even if the second was dropped.
        out.scenes.push_back({given_or(e, "scene", p), _one_line(e, "visual"),
                              _one_line(e, "camera"), _one_line(e, "dialogue"),
                              _one_line(e, "prompt")});
    });
    if (out.scenes.empty()) throw FormatError("không có cảnh nào");
    out.title = _one_line(reply, "title");
    out.hook = _one_line(reply, "hook");
    // Only the ends are trimmed here, not the whole run through _one_line() as for the title and
    // hook, because a caption may span several lines.
    out.caption = util::utf8::strip(to_text(reply.if_contains("caption")));
    // Hashtags are optional: anything but a list is ignored, and blank tags are left out.
    if (const boost::json::value* tags = reply.if_contains("hashtags");
        tags != nullptr && tags->is_array()) {
        for (const auto& tag : tags->get_array()) {
            std::string text = _one_line(&tag);
            if (!text.empty()) out.hashtags.push_back(std::move(text));
        }
    }
    return out;
}

// Any mode other than "prompts" is read as a script.
Written normalize(const std::optional<boost::json::object>& reply, std::string_view mode) {
    if (!reply) throw FormatError(kUnreadable);
    if (mode == "prompts") return normalize_prompts(*reply);
    return normalize_script(*reply);
}

std::int64_t min_outline_scenes(std::int64_t n) {
    // Half of what was asked for, rounded down, but at least 2: 12 gives 6, 5 gives 2, and 3 also
    // gives 2.
    return std::max<std::int64_t>(2, n / 2);
}

FilmOutline _norm_outline(const std::optional<boost::json::object>& reply, std::int64_t n) {
    if (!reply) throw FormatError(kUnreadable);
    const boost::json::object& r = *reply;
    FilmOutline out;
    for_usable(r, "characters", "name", [&](const boost::json::object& c, std::int64_t) {
        out.characters.push_back({_one_line(c, "name"), _one_line(c, "role"), _one_line(c, "want"),
                                  _one_line(c, "need"), _one_line(c, "flaw"), _one_line(c, "look"),
                                  _one_line(c, "voice")});
    });
    for_usable(r, "locations", "name", [&](const boost::json::object& l, std::int64_t) {
        out.locations.push_back({_one_line(l, "name"), _one_line(l, "look")});
    });
    for_usable(r, "scenes", "summary", [&](const boost::json::object& s, std::int64_t) {
        OutlineScene scene;
        // Numbered by what has been kept, not by Muse's own numbers or by position, so the scenes
        // run from 1 without gaps. If the second of three has no summary, the third becomes scene
        // 2. Later requests refer to scenes by these numbers.
        scene.scene = static_cast<std::int64_t>(out.scenes.size()) + 1;
        scene.act = given_or(s, "act", "");
        scene.beat = _one_line(s, "beat");
        scene.location = _one_line(s, "location");
        scene.characters = scene_characters(s.if_contains("characters"));
        scene.turn = _one_line(s, "turn");
        scene.summary = _one_line(s, "summary");
        out.scenes.push_back(std::move(scene));
    });
    const auto kept = static_cast<std::int64_t>(out.scenes.size());
    // Compared after unusable scenes are dropped: for 12 requested scenes, 6 pass and 5 are
    // refused. There is no upper limit, so extra scenes stay in the film.
    if (kept < min_outline_scenes(n)) {
        throw FormatError("dàn ý chỉ có " + std::to_string(kept) + " cảnh");
    }
    out.title = _one_line(r, "title");
    out.logline = _one_line(r, "logline");
    out.question = _one_line(r, "question");
    out.theme = _one_line(r, "theme");
    out.ending_line = _one_line(r, "ending_line");
    out.style = _one_line(r, "style");
    return out;
}

}  // namespace corvane::writer
