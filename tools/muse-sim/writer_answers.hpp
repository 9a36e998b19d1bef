#pragma once

// Muse's own answers to writing requests: a message that asks for JSON in one of the shapes
// of the program's writer (a prompt list, a short-video script, a film outline, a batch of
// scene prompts) gets a valid answer of that shape, sized to what it asks for and fenced in a
// ```json block as a chat model writes it. The words come from the request (its idea, the
// saved characters it names, the outline it carries), so the same request gets the same
// answer.

#include <optional>
#include <string>

namespace corvane::musesim {

// The answer to a writing request; none for any other message.
std::optional<std::string> writer_answer(const std::string& text);

}  // namespace corvane::musesim
