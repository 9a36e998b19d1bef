#pragma once

// What the automatic film reads out of a film script, and the texts it builds from it. A
// script may come from the page as it is, so every value is checked for its type: a list
// that is not a list counts as empty, a text that is not text as missing.

#include "db/task_rows.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::autofilm {

// A character of the script that gets a design image: name and look both given.
struct CastMember {
    std::string name;
    std::string look;
};

// True when `script` has a non-empty list of scenes.
bool has_scenes(const boost::json::object& script);

// The scenes' prompts that are not blank, trimmed, in script order.
std::vector<std::string> scene_prompts(const boost::json::object& script);

// The script's title, or "Phim".
std::string film_title(const boost::json::object& script);

// The script's style, else `requested`, else "điện ảnh".
std::string film_style(const boost::json::object& script, const std::string& requested);

// The script's characters with both a name and a look, in script order, names trimmed.
std::vector<CastMember> cast_of(const boost::json::object& script);

// The film's project name: "Phim - " and the title, at most 80 characters in all.
std::string project_name(const std::string& title);

// The prompt of a character's design image.
std::string design_prompt(const std::string& style, const CastMember& member);

// A scene's prompt followed by the note that names, in order, the characters whose images
// are attached as `refs`.
std::string scene_prompt(const std::string& prompt, const std::vector<db::RefItem>& refs);

// The first file a finished task left, as its `outputs` name it (relative to the output
// folder); none when it left none.
std::optional<std::string> first_file(const boost::json::value& outputs);

// The first file of a finished task (`outputs`, relative to `root`) as an absolute path,
// when it lies inside `root`; none when there is no file or it leads outside.
std::optional<std::filesystem::path> first_output(const boost::json::value& outputs,
                                                  const std::filesystem::path& root);

// The name under which a character `name` of the film `title` is saved: the trimmed name,
// or, when a saved character has it (letter case ignored), the name with the title's first
// 30 characters in parentheses and then a counter from 2.
std::string _char_name(const std::string& name, const std::string& title);

}  // namespace corvane::autofilm
