/*
 * Splits an outline's scenes into batches, reads the replies with their prompts and puts the
 * results back into the outline. The scene number links the steps: read_scene_reply files each
 * usable entry under it in a SceneWritings, scenes_to_ask leaves out scenes already filed, and
 * fill_batch copies the entries into the outline. scenes_without_prompt then tells what is still
 * open, so it belongs after the filling.
 */
#include "writer/scene_batches.hpp"

#include "util/utf8.hpp"
#include "writer/values.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane::writer {
namespace {

// Accepts an optional sign and decimal digits with white space around them: " +7 " gives 7 and
// "-3" gives -3, while "7a", "7.0" and "+-7" give none.
std::optional<std::int64_t> spelled_number(std::string_view text) {
    const std::string stripped = util::utf8::strip(text);
    const std::string_view t = stripped;
    const bool signed_ = !t.empty() && (t.front() == '+' || t.front() == '-');
    const std::string_view digits = t.substr(signed_ ? 1 : 0);
    // Past this check t is not empty, which t.front() below relies on.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (t.front() == '-') {
        // The negative side reaches one further, to 2^63. The subtraction is done unsigned, since
        // negating that value as a signed number would overflow.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// The spans point into o.scenes, so adding or removing scenes while they are in use would leave
// them dangling. The last batch may be shorter, and an outline without scenes gives no batches.
std::vector<std::span<OutlineScene>> film_batches(FilmOutline& o) {
    std::vector<std::span<OutlineScene>> batches;
    const std::span<OutlineScene> all(o.scenes);
    for (std::size_t begin = 0; begin < all.size(); begin += FILM_BATCH) {
        batches.push_back(all.subspan(begin, std::min(FILM_BATCH, all.size() - begin)));
    }
    return batches;
}

std::optional<std::int64_t> scene_number(const boost::json::value* v) {
    if (v == nullptr) return std::nullopt;
    switch (v->kind()) {
        case boost::json::kind::int64:
            return v->get_int64();
        case boost::json::kind::uint64:
            if (v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(v->get_uint64());
        case boost::json::kind::double_: {
            // Fractions are cut toward zero, so 3.9 counts as scene 3. The negated comparison
            // below also turns NaN away.
            const double whole = std::trunc(v->get_double());
            // Outside ±2^63 the conversion would be undefined.
            if (!(std::fabs(whole) < 9223372036854775808.0)) return std::nullopt;
            return static_cast<std::int64_t>(whole);
        }
        case boost::json::kind::string:
            return spelled_number(v->get_string());
        default:
            return std::nullopt;
    }
}

void read_scene_reply(const std::optional<boost::json::object>& reply, SceneWritings& got) {
    if (!reply) return;
    const boost::json::array* entries = list_or_empty(*reply, "scenes");
    if (entries == nullptr) return;
    for (const auto& item : *entries) {
        if (!item.is_object()) continue;
        const boost::json::object& e = item.get_object();
        std::string prompt = _one_line(e, "prompt");
        const auto number = scene_number(e.if_contains("scene"));
        // An entry without a prompt is not filed, so scenes_to_ask still returns its scene.
        if (prompt.empty() || !number) continue;
        // A later entry with the same number replaces the earlier one, within a reply and across
        // replies. A number outside the batch is filed too, but fill_batch looks up only the
        // scenes it was given.
        got[*number] = {_one_line(e, "camera"), _one_line(e, "dialogue"), std::move(prompt)};
    }
}

std::vector<OutlineScene> scenes_to_ask(std::span<const OutlineScene> batch,
                                        const SceneWritings& got) {
    std::vector<OutlineScene> asked;
    for (const auto& s : batch) {
        // Copies are returned, so changing them does not touch the outline.
        if (!got.contains(s.scene)) asked.push_back(s);
    }
    return asked;
}

void fill_batch(std::span<OutlineScene> batch, const SceneWritings& got) {
    for (auto& s : batch) {
        const auto it = got.find(s.scene);
        // A scene without an entry keeps the texts it had.
        if (it == got.end()) continue;
        s.camera = it->second.camera;
        s.dialogue = it->second.dialogue;
        s.prompt = it->second.prompt;
    }
}

std::vector<std::int64_t> scenes_without_prompt(const FilmOutline& o) {
    std::vector<std::int64_t> missing;
    for (const auto& s : o.scenes) {
        if (s.prompt.empty()) missing.push_back(s.scene);
    }
    return missing;
}

}  // namespace corvane::writer
