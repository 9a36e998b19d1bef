#pragma once

// What the writer reads out of Muse's replies. Every text is one line unless said otherwise;
// to_json() gives the objects the page receives, keys in this order.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvane::writer {

struct PromptEntry {
    std::string title;   // may be empty
    std::string prompt;  // never empty
};

struct PromptList {
    std::vector<PromptEntry> prompts;  // at least one

    boost::json::object to_json() const;
};

struct ScriptScene {
    boost::json::value scene;  // the reply's own number or text, else the entry's position
    std::string visual;
    std::string camera;
    std::string dialogue;
    std::string prompt;  // never empty
};

struct ShortScript {
    std::string title;
    std::string hook;
    std::vector<ScriptScene> scenes;  // at least one
    std::string caption;              // trimmed; inner line breaks remain
    std::vector<std::string> hashtags;

    boost::json::object to_json() const;
};

// What a writing request in "prompts" or "script" mode gives.
using Written = std::variant<PromptList, ShortScript>;

struct FilmCharacter {
    std::string name;  // never empty
    std::string role;
    std::string want;
    std::string need;
    std::string flaw;
    std::string look;  // the fixed description every scene prompt repeats
    std::string voice;
};

struct FilmLocation {
    std::string name;  // never empty
    std::string look;
};

struct OutlineScene {
    std::int64_t scene = 0;  // 1, 2, 3 ... in outline order: the key replies are matched by
    boost::json::value act;  // the reply's own value, or ""
    std::string beat;
    std::string location;  // need not name an entry of the location sheet
    std::vector<std::string> characters;
    std::string turn;
    std::string summary;  // never empty
    std::string camera;   // these three come from the scene-prompt requests
    std::string dialogue;
    std::string prompt;
};

struct FilmOutline {
    std::string title;
    std::string logline;
    std::string question;
    std::string theme;
    std::string ending_line;
    std::string style;
    std::vector<FilmCharacter> characters;
    std::vector<FilmLocation> locations;
    std::vector<OutlineScene> scenes;

    boost::json::object to_json() const;
};

}  // namespace corvane::writer
