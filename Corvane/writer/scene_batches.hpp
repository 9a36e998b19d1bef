#pragma once

// The second stage of a film: its scenes are asked for in batches, and each reply's entries
// are matched to the outline's scenes by number.

#include "writer/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::writer {

// Scenes per scene-prompt request.
inline constexpr std::size_t FILM_BATCH = 6;

// Consecutive runs of FILM_BATCH scenes of the outline; the last holds what is left. They
// view `o.scenes`, so filling a batch fills the outline.
std::vector<std::span<OutlineScene>> film_batches(FilmOutline& o);

// A reply entry's "scene" as a whole number: a JSON integer, a real number truncated toward
// zero, or a text that spells a decimal number (blanks around it allowed). None otherwise,
// also for a number that does not fit.
std::optional<std::int64_t> scene_number(const boost::json::value* v);

// What a reply wrote for one scene, each on one line.
struct SceneWriting {
    std::string camera;
    std::string dialogue;
    std::string prompt;  // never empty
};
using SceneWritings = std::map<std::int64_t, SceneWriting>;

// Adds the usable entries of a scene reply (nothing read counts as an empty reply) to
// `got`; an entry replaces an earlier one of the same number. Unusable entries are skipped.
void read_scene_reply(const std::optional<boost::json::object>& reply, SceneWritings& got);

// The scenes of the batch that `got` has no entry for, in batch order.
std::vector<OutlineScene> scenes_to_ask(std::span<const OutlineScene> batch,
                                        const SceneWritings& got);

// Writes the camera work, dialogue and prompt of every scene of the batch that `got` has;
// the others keep theirs, and entries for other numbers are ignored.
void fill_batch(std::span<OutlineScene> batch, const SceneWritings& got);

// The numbers of the outline's scenes that still have no prompt, in outline order.
std::vector<std::int64_t> scenes_without_prompt(const FilmOutline& o);

}  // namespace corvane::writer
