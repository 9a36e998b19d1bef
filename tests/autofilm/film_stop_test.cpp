// A film's tasks in the real task runner, on the whole local API with the fake Muse: what the
// user's stop, halt and pause do to a film waiting for its scenes, the film's own stop route,
// and what the record says while the film waits.
#include "autofilm/running_films.hpp"
#include "task_api_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::autofilm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::StartsWith;

std::string text(const json::value& value) {
    return std::string(value.as_string());
}

class FilmStop : public test::TaskApiTest {
protected:
    // One account with one video thread: the first scene runs until it is stopped, the second
    // waits in the queue behind it.
    void SetUp() override {
        TaskApiTest::SetUp();
        add_account("A", {{"video_threads", 1}});
    }

    std::string start_film() {
        muse.script_prompt("Cảnh một", {test::never_ends()});
        const json::object script{{"title", "Mưa"},
                                  {"scenes", json::array{json::object{{"prompt", "Cảnh một"}},
                                                         json::object{{"prompt", "Cảnh hai"}}}}};
        const auto reply = post("/api/autofilm", {{"idea", ""}, {"script", script}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return text(reply.json().at("job"));
    }

    json::object record(const std::string& jid) const {
        return client().get("/api/autofilm/" + jid).json().as_object();
    }

    // Waits until the film waits for its two scenes, the first running and the second queued;
    // gives their task ids in scene order.
    std::vector<std::string> scenes_under_way(const std::string& jid) {
        std::vector<std::string> ids;
        EXPECT_TRUE(wait_until([&] {
            const auto film = record(jid);
            if (film.at("step") != 4 || film.at("waiting").is_null()) return false;
            ids.clear();
            for (const auto& row : db::q("SELECT id FROM tasks WHERE project_id=? ORDER BY seq",
                                         {text(film.at("project_id"))}))
                ids.push_back(row.text("id"));
            return ids.size() == 2;
        }));
        if (ids.size() == 2) {
            EXPECT_TRUE(wait_running(ids[0]));
        }
        return ids;
    }

    json::object ended(const std::string& jid) {
        json::object film;
        EXPECT_TRUE(wait_until([&] {
            film = record(jid);
            return film.at("status") != "running";
        }));
        return film;
    }

    // A second film can start: the first one no longer holds the film maker.
    void next_film_starts() {
        const json::object no_prompts{{"title", "Nắng"},
                                      {"scenes", json::array{json::object{{"prompt", " "}}}}};
        const auto next = post("/api/autofilm", {{"idea", ""}, {"script", no_prompts}});
        EXPECT_EQ(next.status, 200) << next.body;
    }
};

TEST_F(FilmStop, TheUsersStopOrHaltOfItsTasksEndsTheFilmStopped) {
    struct Case {
        const char* name;
        std::function<void(const std::vector<std::string>& scenes)> act;
        const char* second_scene;  // the queued scene's state afterwards
    };
    const std::vector<Case> cases{
        {"stop", [&](const auto&) { post("/api/stop", json::object{}); }, "idle"},
        {"halt", [&](const auto&) { post("/api/halt", json::object{}); }, "stopped"},
        {"stop of one task",
         [&](const auto& scenes) {
             post("/api/tasks/action", {{"ids", {scenes[1]}}, {"action", "stop"}});
         },
         "stopped"},
    };
    for (const auto& c : cases) {
        const std::string jid = start_film();
        const auto scenes = scenes_under_way(jid);
        ASSERT_EQ(scenes.size(), 2u) << c.name;
        c.act(scenes);

        const json::object film = ended(jid);
        EXPECT_EQ(film.at("status"), "stopped") << c.name;
        EXPECT_THAT(text(film.at("error")), StartsWith("Đã dừng làm phim: ")) << c.name;
        EXPECT_THAT(text(film.at("error")), ::testing::EndsWith(" cảnh video đã bị dừng"));
        EXPECT_EQ(film.at("stage"), "") << c.name;
        EXPECT_EQ(film.at("step"), 4) << c.name;
        EXPECT_TRUE(film.at("waiting").is_null()) << c.name;
        EXPECT_THAT(log_lines(), Contains("[Làm phim] ⏹ " + text(film.at("error")))) << c.name;
        // What the user stopped stays stopped: the film reruns nothing and leaves the queue
        // as the user set it.
        EXPECT_EQ(task(scenes[1]).text("status"), c.second_scene) << c.name;
        EXPECT_EQ(task(scenes[1]).integer("attempts"), 0) << c.name;
        if (std::string(c.name) == "halt") {
            EXPECT_FALSE(dispatching());
        }
        EXPECT_FALSE(fs::exists(running_films::file())) << c.name;

        next_film_starts();
        // The first scene of this round goes, so the next round's runs first.
        post("/api/stop", json::object{});
        ASSERT_TRUE(wait_until([&] { return muse.running_now() == 0; })) << c.name;
        ASSERT_TRUE(wait_until([&] {
            return client().get("/api/autofilm/current").json().at("job").at("status") != "running";
        })) << c.name;
    }
}

TEST_F(FilmStop, TheStopRouteStopsTheFilmAndItsTasks) {
    const std::string jid = start_film();
    const auto scenes = scenes_under_way(jid);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_TRUE(fs::exists(running_films::file()));

    const auto reply = post("/api/autofilm/" + jid + "/stop", json::object{});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object answer = reply.json().as_object();
    EXPECT_EQ(answer.begin()->key(), "ok");
    EXPECT_EQ(answer.at("n"), 1);  // the running scene's run

    const json::object film = record(jid);
    EXPECT_EQ(film.at("status"), "stopped");
    EXPECT_EQ(film.at("error"), "Đã dừng làm phim theo yêu cầu");
    EXPECT_EQ(film.at("stage"), "");
    EXPECT_TRUE(film.at("waiting").is_null());
    EXPECT_THAT(log_lines(), Contains("[Làm phim] ⏹ Đã dừng làm phim theo yêu cầu"));
    EXPECT_FALSE(fs::exists(running_films::file()));
    EXPECT_EQ(task(scenes[1]).text("status"), "stopped");
    EXPECT_EQ(task(scenes[1]).text("message"), "Đã dừng");
    EXPECT_TRUE(wait_until([&] { return task(scenes[0]).text("status") == "stopped"; }));
    EXPECT_EQ(task(scenes[0]).text("message"), "Đã dừng");
    EXPECT_TRUE(wait_until([&] { return !muse.cancels().empty(); }));

    // The answer came once the film had ended: the next one starts at once.
    next_film_starts();

    const auto again = post("/api/autofilm/" + jid + "/stop", json::object{});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json().at("detail"), "Phim này đã kết thúc — không còn gì để dừng");
    const auto unknown = post("/api/autofilm/00000000000/stop", json::object{});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json().at("detail"),
              "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");
}

TEST_F(FilmStop, AWaitingFilmSaysWhatItWaitsFor) {
    const std::string jid = start_film();
    const auto scenes = scenes_under_way(jid);
    ASSERT_EQ(scenes.size(), 2u);
    json::object waiting;
    ASSERT_TRUE(wait_until([&] {
        waiting = record(jid).at("waiting").as_object();
        return waiting.at("text") == "Đang chờ 2 cảnh video: 1 đang chạy, 1 chờ tài khoản";
    })) << json::serialize(waiting);
    EXPECT_EQ(waiting.at("label"), "cảnh video");
    EXPECT_EQ(waiting.at("paused"), false);
    EXPECT_EQ(waiting.at("no_account"), false);
    const auto& tasks = waiting.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].at("id"), scenes[0].c_str());
    EXPECT_EQ(tasks[0].at("status"), "running");
    EXPECT_EQ(tasks[1].at("id"), scenes[1].c_str());
    EXPECT_EQ(tasks[1].at("status"), "queued");
    EXPECT_EQ(tasks[1].at("message"), "Chờ chạy");

    // A pause hands nothing out but stops nothing: the film waits on, and says why.
    post("/api/pause", json::object{});
    ASSERT_TRUE(wait_until([&] { return record(jid).at("waiting").at("paused") == true; }));
    db::x("UPDATE accounts SET enabled=0");
    ASSERT_TRUE(wait_until([&] {
        waiting = record(jid).at("waiting").as_object();
        return waiting.at("no_account") == true;
    }));
    EXPECT_EQ(waiting.at("text"),
              "Đang chờ 2 cảnh video: 1 đang chạy, 1 chờ tài khoản — hàng chờ đang tạm dừng — "
              "chưa có tài khoản nào đang dùng");
    EXPECT_EQ(record(jid).at("status"), "running");
}

}  // namespace
}  // namespace corvane::autofilm
