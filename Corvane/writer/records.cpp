/*
 * Turns the writer's records into the JSON objects the page receives. Each to_json() builds its
 * nested arrays first, element by element, then moves them into the one object it returns;
 * text_list serves the plain string lists. Boost.JSON objects keep insertion order, so the order
 * of the pairs below is the order of the keys in the output. The records are only read, and no
 * field is checked or left out here.
 */
#include "writer/records.hpp"

#include <boost/json/array.hpp>

namespace corvane::writer {
namespace {

// An empty vector gives [], so the key that holds the list is still present.
boost::json::array text_list(const std::vector<std::string>& items) {
    return boost::json::array(items.begin(), items.end());
}

}  // namespace

boost::json::object PromptList::to_json() const {
    boost::json::array list;
    for (const auto& p : prompts) {
        // The object type is named so that the pairs become keys and values, not nested arrays.
        list.push_back(boost::json::object{{"title", p.title}, {"prompt", p.prompt}});
    }
    return {{"prompts", std::move(list)}};
}

boost::json::object ShortScript::to_json() const {
    boost::json::array list;
    for (const auto& s : scenes) {
        // s.scene is itself a JSON value, so a number 2 goes out as 2 and a text "2a" as "2a".
        list.push_back(boost::json::object{{"scene", s.scene},
                                           {"visual", s.visual},
                                           {"camera", s.camera},
                                           {"dialogue", s.dialogue},
                                           {"prompt", s.prompt}});
    }
    return {{"title", title},
            {"hook", hook},
            {"scenes", std::move(list)},
            {"caption", caption},
            {"hashtags", text_list(hashtags)}};
}

boost::json::object FilmOutline::to_json() const {
    boost::json::array chars;
    for (const auto& c : characters) {
        chars.push_back(boost::json::object{{"name", c.name},
                                            {"role", c.role},
                                            {"want", c.want},
                                            {"need", c.need},
                                            {"flaw", c.flaw},
                                            {"look", c.look},
                                            {"voice", c.voice}});
    }
    boost::json::array locs;
    for (const auto& l : locations) {
        locs.push_back(boost::json::object{{"name", l.name}, {"look", l.look}});
    }
    boost::json::array list;
    for (const auto& s : scenes) {
        // A scene no reply has filled yet still carries every key, with camera, dialogue and
        // prompt as "".
        list.push_back(boost::json::object{{"scene", s.scene},
                                           {"act", s.act},
                                           {"beat", s.beat},
                                           {"location", s.location},
                                           {"characters", text_list(s.characters)},
                                           {"turn", s.turn},
                                           {"summary", s.summary},
                                           {"camera", s.camera},
                                           {"dialogue", s.dialogue},
                                           {"prompt", s.prompt}});
    }
    return {{"title", title},
            {"logline", logline},
            {"question", question},
            {"theme", theme},
            {"ending_line", ending_line},
            {"style", style},
            {"characters", std::move(chars)},
            {"locations", std::move(locs)},
            {"scenes", std::move(list)}};
}

}  // namespace corvane::writer
