#pragma once

// The request texts of a film: the outline, and the prompts of one batch of its scenes.

#include "writer/records.hpp"
#include "writer/requests.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::writer {

// The number of scenes (clips) of a film: 0 counts as 12, then held within 4..40.
std::int64_t film_scene_count(std::int64_t count);

// The film's length in minutes for n clips of 9 seconds, with one decimal ("1.8", "3.0").
std::string film_length(std::int64_t n);

// The scene that each of the seven story beats falls on, for n scenes.
std::array<std::int64_t, 7> beat_scenes(std::int64_t n);

// The beat guide: "cảnh k: label" for each beat, joined by "; ".
std::string _beats(std::int64_t n);

// The outline request; `char_rule` is _char_rule() of the request's characters.
std::string build_film_outline(const FilmIn& f, std::string_view char_rule);
std::string build_film_outline(const FilmIn& f);

// The request for the camera work, dialogue and prompt of `batch`, which carries the whole
// outline `o`; reads the request's `ratio` and `dialogue`.
std::string build_film_batch(const FilmIn& f, const FilmOutline& o,
                             std::span<const OutlineScene> batch);

}  // namespace corvane::writer
