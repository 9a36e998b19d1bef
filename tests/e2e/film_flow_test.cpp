// One idea to a merged film through the packaged program: the simulator's own writer writes
// the script, the real runner makes the character images and scene videos in real Chromium,
// the characters are saved and attached to the scenes, and real ffmpeg merges the clips. Also
// a scene that keeps failing, and a second film while one runs.
#include "program_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each helper works from the job id that start_film returns, through the program's own HTTP
// replies, so the tests see what a client would see. The program must be running before a helper
// is called.
class FilmFlow : public ProgramTest {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused post
    // is reported with its body, and then reading the absent "job" key throws and ends the test.
    std::string start_film(const json::object& body) const {
        const auto reply = post("/api/autofilm", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return std::string(reply.json().at("job").as_string());
    }

    json::object record(const std::string& jid) const {
        return get("/api/autofilm/" + jid).json().as_object();
    }

    // The result of wait_until is dropped on purpose: after 300 seconds the last record comes back
    // still "running", and the caller's check of the status fails. The record returned is the very
    // one the poll judged, not a later read. The limit is above the usual 120 seconds because a
    // whole film is made in this time.
    json::object ended(const std::string& jid) const {
        json::object last;
        wait_until(
            [&] {
                last = record(jid);
                return last.at("status") != "running";
            },
            300s);
        return last;
    }

    // Reads from position 0, so lines from the program's start on are included. The texts are
    // copied out because the parsed reply ends with this call.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        const json::value logs = get("/api/logs?since=0").json();
        for (const auto& line : logs.at("logs").as_array())
            lines.emplace_back(line.at("text").as_string());
        return lines;
    }

    static std::string text(const json::value& v) { return std::string(v.as_string()); }
};

// Follows a film from a bare idea to the merged file, then checks it from four sides: the job
// record, the saved characters, the project's tasks, and what the simulator received. The script
// is not fixed here, so the counts are compared with each other or given a lower bound.
TEST_F(FilmFlow, AnIdeaBecomesAMergedFilmWithItsCharactersAttached) {
    start_program();
    const std::string jid = start_film(
        {{"account_id", kAccount}, {"idea", "Mèo thám tử tìm chiếc vòng bạc"}, {"count", 4}});

    // One film at a time.
    const auto second = post("/api/autofilm", {{"idea", "Phim khác"}});
    // This answer depends on the first film still running, so the second post comes straight after
    // the first and before the wait.
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.json().at("detail"), "Đang làm một phim khác — chờ phim đó xong");

    const json::object film = ended(jid);
    // An ASSERT, since the checks below read keys such as "out" and "duration" that matter for a
    // finished film. On failure the whole record is printed, with its error.
    ASSERT_EQ(film.at("status"), "ok") << json::serialize(film);
    EXPECT_EQ(film.at("step"), 6);
    EXPECT_EQ(film.at("stage"), "");
    EXPECT_EQ(film.at("progress"), "");
    EXPECT_GE(film.at("total").as_int64(), 1);
    EXPECT_EQ(film.at("done"), film.at("total"));
    // The record fetched by id leaves the result out; the title is read further down from
    // /api/autofilm/current, whose job does carry it.
    EXPECT_FALSE(film.contains("result"));
    EXPECT_GE(film.at("sessions").as_array().size(), 2u);
    EXPECT_GE(film.at("duration").as_int64(), 1);
    const std::string out = text(film.at("out"));
    EXPECT_TRUE(fs::is_regular_file(outputs() / out)) << out;

    // The characters were made as images and saved under their names, with their pictures.
    const auto& cast = film.at("characters").as_array();
    ASSERT_FALSE(cast.empty());
    const auto saved = get("/api/characters").json().at("characters").as_array();
    // Saved characters are matched by name alone, while the picture is checked as a file on disk
    // through the path in the film's own record.
    for (const auto& member : cast) {
        EXPECT_TRUE(fs::is_regular_file(text(member.at("image"))));
        EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [&](const json::value& c) {
            return c.at("name") == member.at("name");
        }));
    }

    // Image tasks first, then one video per scene whose references are the named characters
    // in the order of the note, then the merge.
    const auto tasks = tasks_of(text(film.at("project_id")));
    std::size_t images = 0;
    std::size_t videos = 0;
    std::size_t with_refs = 0;
    for (const auto& task : tasks) {
        // The merge has to be skipped before the kind is looked at: whatever is not an image is
        // counted as a video below, so a merge task would raise the scene count by one.
        if (task.at("origin") == "merge") continue;
        EXPECT_EQ(task.at("status"), "done");
        if (task.at("kind") == "image") {
            ++images;
            EXPECT_EQ(task.at("ratio"), "1:1");
            EXPECT_THAT(text(task.at("prompt")), StartsWith("Ảnh thiết kế nhân vật, phong cách: "));
            continue;
        }
        ++videos;
        const auto& refs = task.at("refs").as_array();
        const std::string prompt = text(task.at("prompt"));
        // A scene may have no character in it, and then there is no note to check. It still counts
        // as a video, but not in with_refs.
        if (refs.empty()) continue;
        ++with_refs;
        // Rebuilds the list of names that the note must hold, from the labels in reference order.
        // A label already in the list is not added again: references labelled Lan, Lan, Minh give
        // "Lan, Minh", so a character with two pictures is named once.
        std::string names;
        for (const auto& ref : refs) {
            EXPECT_EQ(ref.at("role"), "character");
            const std::string label = text(ref.at("label"));
            if (names.find(label) == std::string::npos)
                names += (names.empty() ? "" : ", ") + label;
        }
        EXPECT_THAT(prompt, HasSubstr(" Ảnh đính kèm lần lượt là nhân vật: " + names + " — "));
    }
    // One image task per character, with none made twice. The lower bounds below keep the loop's
    // checks from passing on a film without scenes or references.
    EXPECT_EQ(images, cast.size());
    EXPECT_GE(videos, 2u);
    EXPECT_GE(with_refs, 1u);
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(),
                            [](const json::object& t) { return t.at("origin") == "merge"; }));

    // The scene sends carried the character pictures as attachments.
    std::size_t attached = 0;
    // Counts only sends that have both the note and at least one attachment. A send that carried
    // the note without pictures adds 0, so the total would fall below with_refs and the check
    // after the loop would fail.
    for (const auto& send : logged("send")) {
        if (text(send.at("text")).find("Ảnh đính kèm lần lượt là nhân vật") != std::string::npos)
            attached += send.at("attachments").as_array().empty() ? 0 : 1;
    }
    EXPECT_EQ(attached, with_refs);

    const auto lines = log_lines();
    // The title was written by the simulator, so the expected log lines are built from the result
    // and not from a fixed text.
    const std::string title =
        text(get("/api/autofilm/current").json().at("job").at("result").at("title"));
    EXPECT_THAT(lines,
                Contains("[Làm phim] Bắt đầu \"" + title + "\" — dự án \"Phim - " + title + "\""));
    EXPECT_THAT(
        lines,
        Contains("[Làm phim] ✅ Xong phim \"" + title + "\" (" + std::to_string(videos) + " cảnh, " +
                 std::to_string(film.at("duration").as_int64()) + " giây) → " + out));
}

// Two levels of retry meet here. The task's own retries are turned off, so each run of the failing
// scene is one send, and only the film's two reruns add to it.
TEST_F(FilmFlow, ASceneThatKeepsFailingIsRerunTwiceThenStopsTheFilm) {
    start_program();
    ASSERT_EQ(post("/api/settings", {{"max_retries", 0}}).status, 200);
    // The rule answers a prompt containing HONG with a text and no files, so that scene fails
    // every time while the other one succeeds.
    control(
        "rules",
        json::object{
            {"account", kSimAccount},
            {"rules",
             json::array{json::object{
                 {"pattern", "HONG"},
                 {"outcome", json::object{{"run", 1},
                                          {"files", json::array{}},
                                          {"texts", json::array{"Cảnh này không khả dụng"}}}}}}}});
    // A ready script takes the place of the idea, which stays empty. It lists no characters, so
    // the film has only its two scene videos to make.
    const std::string jid = start_film(
        {{"account_id", kAccount},
         {"idea", ""},
         {"script", json::object{{"title", "Mưa"},
                                 {"scenes", json::array{json::object{{"prompt", "Trời mưa"}},
                                                        json::object{{"prompt", "Cảnh HONG"}}}}}}});
    const json::object film = ended(jid);
    EXPECT_EQ(film.at("status"), "error");
    EXPECT_EQ(film.at("step"), 4);
    EXPECT_THAT(text(film.at("error")), StartsWith("1 cảnh video lỗi sau 2 lần thử: "));
    // One scene of the two is finished; the reruns of the failed one do not raise the count.
    EXPECT_EQ(film.at("progress"), "1/2");
    EXPECT_TRUE(film.at("characters").as_array().empty());

    // Expected sends are the first run plus two reruns, 1 + 2 = 3. The scene that succeeded has
    // other words in its prompt and is not counted.
    std::size_t tries = 0;
    for (const auto& send : logged("send"))
        tries += text(send.at("text")).find("Cảnh HONG") != std::string::npos ? 1 : 0;
    EXPECT_EQ(tries, 3u);
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Làm phim] Tạo lại 1 cảnh video bị lỗi"), 2);
    EXPECT_THAT(lines, Contains("[Làm phim] ❌ " + text(film.at("error"))));
}

// Puts a title too long for a file name and a character name with blanks around it through the
// whole film, to see that both are brought into shape before they reach files, labels and prompts.
TEST_F(FilmFlow, ALongTitleAndBlanksAroundACharactersNameStillMakeTheFilm) {
    start_program();
    std::string title;
    for (int i = 0; i < 25; ++i)
        title += "Mưa trên phố cổ ";  // 400 characters
    const json::object script{
        {"title", title},
        {"characters",
         json::array{json::object{{"name", " Lan "}, {"look", "tóc dài, áo dài trắng"}}}},
        {"scenes", json::array{json::object{{"prompt", "Lan đi dưới mưa"}},
                               json::object{{"prompt", "Lan mỉm cười"}}}}};
    const std::string jid =
        start_film({{"account_id", kAccount}, {"idea", ""}, {"script", script}});
    const json::object film = ended(jid);
    ASSERT_EQ(film.at("status"), "ok") << json::serialize(film);

    // The film's file takes a name the file system accepts.
    const fs::path out = text(film.at("out"));
    EXPECT_TRUE(fs::is_regular_file(outputs() / out)) << out;
    // size() counts bytes, and 255 bytes is the usual limit for one name on Linux file systems.
    // The 400-character title would go over it even without its accents.
    EXPECT_LE(out.filename().string().size(), 255u);
    // Accents are dropped and blanks become underscores, so "Mưa trên phố cổ " turns into
    // "Mua_tren_pho_co_".
    EXPECT_THAT(out.filename().string(), StartsWith("Mua_tren_pho_co_Mua_tren_pho_co_"));

    // The name, trimmed, is the saved character's, its references' label and the note's.
    ASSERT_EQ(film.at("characters").as_array().size(), 1u);
    EXPECT_EQ(film.at("characters").at(0).at("name"), "Lan");
    const auto saved = get("/api/characters").json().at("characters").as_array();
    EXPECT_TRUE(std::any_of(saved.begin(), saved.end(),
                            [](const json::value& c) { return c.at("name") == "Lan"; }));
    std::size_t scenes = 0;
    for (const auto& task : tasks_of(text(film.at("project_id")))) {
        if (task.at("origin") == "merge") continue;
        if (task.at("kind") == "image") {
            // The period, one blank and the colon right after the name show that the blanks of "
            // Lan " did not reach the image prompt.
            EXPECT_THAT(text(task.at("prompt")), HasSubstr(". Lan: tóc dài"));
            continue;
        }
        ++scenes;
        const auto& refs = task.at("refs").as_array();
        // Without this, a scene with no references would pass the label loop below unchecked.
        ASSERT_FALSE(refs.empty());
        for (const auto& ref : refs)
            EXPECT_EQ(ref.at("label"), "Lan");
        EXPECT_THAT(text(task.at("prompt")),
                    ::testing::EndsWith(" Ảnh đính kèm lần lượt là nhân vật: Lan — giữ đúng "
                                        "khuôn mặt, màu sắc và trang phục theo ảnh."));
    }
    EXPECT_EQ(scenes, 2u);
}

// A film is not taken up again after a restart, but its project stays, so the program must say
// once which project is left without a merge.
TEST_F(FilmFlow, ARestartNamesTheProjectsOfTheFilmsItDoesNotContinue) {
    start_program();
    // The scene with FOREVER never finishes, which keeps the film running for as long as the test
    // needs.
    control("rules",
            json::object{{"account", kSimAccount},
                         {"rules", json::array{json::object{
                                       {"pattern", "FOREVER"},
                                       {"outcome", json::object{{"never_finish", true}}}}}}});
    const json::object script{{"title", "Mưa đêm"},
                              {"scenes", json::array{json::object{{"prompt", "Cảnh FOREVER"}},
                                                     json::object{{"prompt", "Cảnh hai"}}}}};
    const std::string jid =
        start_film({{"account_id", kAccount}, {"idea", ""}, {"script", script}});
    // Step 4 is where the scene videos are made, so the program is closed with the film's project
    // already there and its scenes under way.
    ASSERT_TRUE(wait_until([&] { return record(jid).at("step") == 4; }));

    const std::string line =
        "[Làm phim] Phim đang làm dở lúc app tắt không được làm tiếp — dự án \"Phim - Mưa đêm\": "
        "các cảnh làm xong sẽ không được ghép thành phim.";
    ASSERT_TRUE(close_program());
    start_program();
    auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    // The job itself is not kept across the restart, only the notice about its project.
    EXPECT_EQ(get("/api/autofilm/" + jid).status, 404);

    // Said once: the next start has nothing more to say.
    kill_program();
    start_program();
    lines = log_lines();
    // The count is still 1 and not 0 because the line logged at the previous start is still served
    // after this one; a repeated notice would make it 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

}  // namespace
}  // namespace corvane::test
