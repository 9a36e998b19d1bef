// The character routes over the real characters service: create, edit, delete, detect.
#include "output_fixture.hpp"

#include "paths.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using test::text;

// Drives the character routes over HTTP against a server started for each test, then checks the
// replies, the log lines and the files on disk. The tests send the paths of small files written
// under install_, and a character's kept images end up in a separate folder. Most tests seed
// characters through create, change them with patch and read them back with list. Rows are read by
// position, so the tests count on list giving the oldest character first.
class Characters : public test::OutputApiTest {
protected:
    void SetUp() override {
        OutputApiTest::SetUp();
        start();
        // The bytes are just the word "image", so these files pass only because nothing on the way
        // in decodes them as pictures.
        for (const char* name : {"a.jpg", "b.jpg", "c.png"})
            test::write_file(install_.path() / name, "image");
        test::write_file(install_.path() / "notes.txt", "text");
    }

    std::string image(const char* name) const { return (install_.path() / name).string(); }

    json::array list() {
        return client().get("/api/characters").json().at("characters").as_array();
    }

    std::string create(const std::string& name, json::array images) {
        const auto reply = post("/api/characters", {{"name", name}, {"images", images}});
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
        // used in a function that returns a string.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return text(reply.json().at("id"));
    }

    test::HttpReply patch(const std::string& id, const json::value& body) {
        return client().send("PATCH", "/api/characters/" + id,
                             util::json_text(body, util::kJsonCompact));
    }

    void expect_refused(const test::HttpReply& reply, const std::string& detail) {
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(text(reply.json().at("detail")), detail);
    }
};

TEST_F(Characters, CreateListsAndLogs) {
    EXPECT_EQ(client().get("/api/characters").body, R"({"characters":[]})");
    // The name is stored without its outer spaces. gone.jpg was never written, so two images are
    // kept, while the log line counts the three paths that were sent.
    const auto reply = post(
        "/api/characters",
        {{"name", "  Lan  "}, {"images", {image("a.jpg"), image("b.jpg"), image("gone.jpg")}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Boost.JSON objects keep their insertion order, so this pins "ok" as the first key of the
    // reply.
    EXPECT_EQ(reply.json().as_object().begin()->key(), "ok");
    EXPECT_EQ(log_lines().back(), "Đã thêm nhân vật \"Lan\" (3 ảnh)");
    const auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0].at("id")), text(reply.json().at("id")));
    EXPECT_EQ(text(rows[0].at("name")), "Lan");
    EXPECT_EQ(text(rows[0].at("note")), "");
    ASSERT_EQ(rows[0].at("images").as_array().size(), 2u);
    // The stored path lies in the characters folder and not under install_, where the source image
    // is.
    EXPECT_EQ(fs::path(text(rows[0].at("images").as_array()[0])).parent_path(), p().CHARACTERS);

    // Counted before the refusals and compared after them: neither a 400 nor the 422 may add a log
    // line.
    const std::size_t lines = log_lines().size();
    expect_refused(post("/api/characters", {{"name", "lan"}, {"images", {image("c.png")}}}),
                   "Đã có nhân vật tên \"lan\"");
    expect_refused(post("/api/characters", {{"name", "   "}, {"images", {image("c.png")}}}),
                   "Chưa đặt tên nhân vật");
    expect_refused(post("/api/characters", {{"name", "Mai"}, {"images", {image("notes.txt")}}}),
                   "Cần ít nhất 1 ảnh nhân vật");
    // Leaving out images is treated like an empty list and gets a 400 with a message, while
    // leaving out name is a 422.
    expect_refused(post("/api/characters", {{"name", "Mai"}}), "Cần ít nhất 1 ảnh nhân vật");
    EXPECT_EQ(post("/api/characters", {{"images", json::array{}}}).status, 422);
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_EQ(list().size(), 1u);
    create("ánh", {image("c.png")});  // only A to Z fold: "Ánh" is another name
    create("Ánh", {image("c.png")});
}

TEST_F(Characters, EditAndDelete) {
    const std::string lan = create("Lan", {image("a.jpg"), image("b.jpg")});
    create("MAI", {image("c.png")});
    const auto images = list()[0].at("images").as_array();
    const std::string first = text(images[0]);

    expect_refused(patch("nothing", {{"note", "x"}}), "Không có nhân vật này");
    // "Mai" clashes with "MAI" because case is ignored. The request also removes an image, so the
    // checks below show that a refused edit changes neither the name nor the files.
    expect_refused(patch(lan, {{"name", "Mai"}, {"remove", {first}}}),
                   "Đã có nhân vật tên \"Mai\"");
    EXPECT_EQ(text(list()[0].at("name")), "Lan");
    EXPECT_TRUE(fs::exists(first));

    // A blank name doesn't refuse the edit: the old name stays and the note is still saved.
    EXPECT_EQ(patch(lan, {{"note", "ghi chú"}, {"name", "   "}}).body, R"({"ok":true})");
    EXPECT_EQ(text(list()[0].at("note")), "ghi chú");
    EXPECT_EQ(text(list()[0].at("name")), "Lan");
    // Two images less the first plus c.png leaves two. The path of a.jpg is the source file, not a
    // stored image, so asking to remove it has no effect.
    EXPECT_EQ(
        patch(lan, {{"note", ""}, {"remove", {first, image("a.jpg")}}, {"add", {image("c.png")}}})
            .status,
        200);
    const auto row = list()[0];
    EXPECT_EQ(text(row.at("note")), "");
    EXPECT_EQ(row.at("images").as_array().size(), 2u);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(image("a.jpg")));  // not one of hers: left alone

    EXPECT_EQ(client().send("DELETE", "/api/characters/" + lan).body, R"({"ok":true})");
    // Deleting an unknown id also answers ok, so a repeated delete does no harm.
    EXPECT_EQ(client().send("DELETE", "/api/characters/nothing").body, R"({"ok":true})");
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(text(list()[0].at("name")), "MAI");
}

TEST_F(Characters, DetectNamesPerPrompt) {
    create("Lan", {image("a.jpg")});
    create("Bé Na", {image("b.jpg")});
    create("Lan Anh", {image("c.png")});
    create("Ánh", {image("c.png")});
    const auto reply =
        post("/api/characters/detect",
             {{"prompts",
               {"Lan đi chơi với @bé na", "không ai", "Lan Anh và Lan, Lan", "Ánh cùng Lan"}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Names come in order of appearance, once per prompt, and "@bé na" finds "Bé Na" whatever the
    // case. In the third prompt the longer "Lan Anh" claims its own text, and "Lan" is listed for
    // standing alone later. The names list is in byte order, not creation order, which puts "Ánh"
    // last.
    EXPECT_EQ(reply.body, R"({"per_prompt":[["Lan","Bé Na"],[],["Lan Anh","Lan"],["Ánh","Lan"]],)"
                          R"("names":["Bé Na","Lan","Lan Anh","Ánh"]})");
    EXPECT_EQ(post("/api/characters/detect", {{"prompts", json::array{}}}).body,
              R"({"per_prompt":[],"names":[]})");
    EXPECT_EQ(post("/api/characters/detect", json::object{}).status, 422);
}

}  // namespace
}  // namespace corvane::api
