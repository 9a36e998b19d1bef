#pragma once

// What the page asks the writer for. The routes read their JSON bodies into these records;
// the text builders read nothing else, so any caller with the same fields can use them.

#include "util/required.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::writer {

// A prompt list or a short-video script.
struct WriteIn {
    std::string account_id = {};
    std::string mode = "script";  // "prompts" asks for a prompt list, anything else for a script
    util::Required<std::string> idea = {};
    std::string genre = {};
    std::string platform = "TikTok";
    std::string kind = "video";  // of a prompt list: "video", or anything else for images
    std::int64_t count = 5;
    std::string ratio = "9:16";
    std::string style = {};
    bool dialogue = true;
    std::vector<std::string> characters = {};  // names of saved characters the prompts may name
    std::string extra = {};
};
BOOST_DESCRIBE_STRUCT(WriteIn, (),
                      (account_id, mode, idea, genre, platform, kind, count, ratio, style, dialogue,
                       characters, extra))

// A film script; also the base of the automatic film's request.
struct FilmIn {
    std::string account_id = {};
    util::Required<std::string> idea = {};
    std::string genre = {};
    std::int64_t count = 12;
    std::string ratio = "16:9";
    std::string style = {};
    bool dialogue = true;
    std::vector<std::string> characters = {};
    std::string extra = {};
};
BOOST_DESCRIBE_STRUCT(FilmIn, (),
                      (account_id, idea, genre, count, ratio, style, dialogue, characters, extra))

}  // namespace corvane::writer
