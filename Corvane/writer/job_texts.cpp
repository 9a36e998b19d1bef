/*
 * Puts together the Vietnamese texts that the user meets around a writing request, from
 * conversation titles and progress lines to refusals and log lines. They are built from values
 * passed in, with no state kept between calls.
 */
#include "writer/job_texts.hpp"

#include "util/utf8.hpp"
#include "writer/scene_batches.hpp"

namespace corvane::writer {
namespace {

// Both ends are written even when they are equal, so a batch holding just scene 5 reads "5–5".
std::string scene_range(std::int64_t first, std::int64_t last) {
    return std::to_string(first) + "–" + std::to_string(last);
}

}  // namespace

std::string generate_refusal(std::string_view reason, std::string_view session_id) {
    return "Muse trả lời không đúng định dạng (" + std::string(reason) +
           "). Bấm viết lại, hoặc mở hội thoại " + util::utf8::cut(session_id, 8) +
           " trong All Media để xem.";
}

std::string generate_done_log(const Written& result) {
    std::string what;
    // get_if gives null when the result holds the other alternative, so `script` has to be tested
    // before its title is read.
    if (const auto* script = std::get_if<ShortScript>(&result); script && !script->title.empty()) {
        what = script->title;
    } else {
        const auto* list = std::get_if<PromptList>(&result);
        what = std::to_string(list ? list->prompts.size() : 0) + " prompt";
    }
    return "[Viết kịch bản] ✅ Xong: " + what;
}

std::string outline_title(std::string_view idea) {
    // Stripped before the cut, so blanks at the start do not use up the 60 characters.
    return "[Phim] dàn ý — " + util::utf8::cut(util::utf8::strip(idea), 60);
}

std::string outline_refusal(std::string_view reason) {
    return "Muse trả dàn ý không đúng định dạng (" + std::string(reason) + ") — bấm viết lại";
}

// `number` counts from 1: the first of three batches reads "(lô 1/3)".
std::string batch_stage(std::int64_t first, std::int64_t last, std::size_t number,
                        std::size_t total) {
    return "Đang viết prompt cảnh " + scene_range(first, last) + " (lô " + std::to_string(number) +
           "/" + std::to_string(total) + ")…";
}

std::string batch_title(std::string_view film_title, std::int64_t first, std::int64_t last) {
    // Only the film's title is cut, so the scene range at the end survives a long title and keeps
    // the batches of one film apart.
    return "[Phim] " + util::utf8::cut(film_title, 60) + " — cảnh " + scene_range(first, last);
}

std::string missing_prompts_warning(const FilmOutline& o) {
    const auto missing = scenes_without_prompt(o);
    // The empty text is what tells readers of the job's record that there is nothing to warn
    // about.
    if (missing.empty()) return "";
    std::string numbers;
    for (const auto n : missing) {
        if (!numbers.empty()) numbers += ", ";
        numbers += std::to_string(n);
    }
    return "Muse chưa viết prompt cho cảnh " + numbers + " — sửa tay hoặc viết lại";
}

std::string film_done_log(const FilmOutline& o) {
    return "[Viết phim] ✅ Xong kịch bản: " + o.title + " (" + std::to_string(o.scenes.size()) +
           " cảnh)";
}

}  // namespace corvane::writer
