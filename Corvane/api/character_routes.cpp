// Saved characters: the routes pass each request to the characters service, whose refusals
// are answered 400 with its own message.
#include "api/character_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "characters/characters.hpp"
#include "db/activity_log.hpp"
#include "util/utf8.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <set>

namespace corvane::api {

// Body of the create route. Only the name is wrapped in Required; the note and the images have
// empty defaults.
struct CharIn {
    Required<std::string> name;
    std::string note;
    std::vector<std::string> images;
};
// Lists the members for Boost.Describe: a field added to the struct stays invisible to reflection
// until it is named here too.
BOOST_DESCRIBE_STRUCT(CharIn, (), (name, note, images))

struct CharEdit {
    // Optional keeps a field that was not given apart from one given as an empty string, and the
    // difference is passed on to the update.
    std::optional<std::string> name;
    std::optional<std::string> note;
    std::vector<std::string> add;
    std::vector<std::string> remove;
};
BOOST_DESCRIBE_STRUCT(CharEdit, (), (name, note, add, remove))

struct DetectIn {
    Required<std::vector<std::string>> prompts;
};
BOOST_DESCRIBE_STRUCT(DetectIn, (), (prompts))

namespace {

namespace json = boost::json;

Response characters_list(const Request&) {
    json::array list;
    for (const auto& row : characters::all_characters())
        list.push_back(row.to_json());
    return json_reply(json::object{{"characters", std::move(list)}});
}

Response character_create(const Request& request) {
    // The name goes to the service as it was sent; the strip below tidies the log line alone. An
    // exception from create skips both the log entry and the reply.
    const auto c = read_body<CharIn>(request);
    const std::string id = characters::create(*c.name, c.images, c.note);
    db::log("Đã thêm nhân vật \"" + util::utf8::strip(*c.name) + "\" (" +
            std::to_string(c.images.size()) + " ảnh)");
    return json_reply(ok({{"id", json::string(id)}}));
}

Response character_edit(const Request& request) {
    auto e = read_body<CharEdit>(request);
    // The four values are matched by position, so their order must follow the fields of the
    // parameter type. They are moved out, which is why the body is not const here.
    characters::update(request.param("cid"), {std::move(e.name), std::move(e.note),
                                              std::move(e.add), std::move(e.remove)});
    return json_reply(ok());
}

Response character_delete(const Request& request) {
    characters::delete_character(request.param("cid"));
    return json_reply(ok());
}

Response characters_detect(const Request& request) {
    const auto d = read_body<DetectIn>(request);
    const auto all = characters::all_characters();  // once for the whole batch
    // One entry per prompt, in the order sent. If the first prompt mentions A and B and the second
    // only A, per_prompt is [[A,B],[A]] and names is [A,B].
    json::array per_prompt;
    std::set<std::string> names;  // UTF-8 bytes sort in code-point order
    for (const auto& prompt : *d.prompts) {
        json::array found;
        for (const auto& row : characters::find_in_prompt(prompt, all)) {
            found.emplace_back(row.name);
            names.insert(row.name);
        }
        // Pushed even when nothing was found, so that index i of the answer still belongs to
        // prompt i.
        per_prompt.push_back(std::move(found));
    }
    json::array sorted;
    for (const auto& name : names)
        sorted.emplace_back(name);
    return json_reply(
        json::object{{"per_prompt", std::move(per_prompt)}, {"names", std::move(sorted)}});
}

}  // namespace

void add_character_routes(Router& router) {
    router.add("GET", "/api/characters", PlainHandler(characters_list));
    router.add("POST", "/api/characters", PlainHandler(character_create));
    // Before "{cid}", which would otherwise take "detect" for an id.
    router.add("POST", "/api/characters/detect", PlainHandler(characters_detect));
    // The handlers read the id with param("cid"), so the placeholder's name must stay the same in
    // both places.
    router.add("PATCH", "/api/characters/{cid}", PlainHandler(character_edit));
    router.add("DELETE", "/api/characters/{cid}", PlainHandler(character_delete));
}

}  // namespace corvane::api
