// The film maker's routes on a real loopback server, and its task groups against the store.
// Muse's chat never answers here (a film stays at its script), the local API's calls are
// recorded by a stand-in, and the test sets the tasks' states as the runner would.
#include "support/server_fixture.hpp"

#include "api/autofilm_routes.hpp"
#include "api/http/replies.hpp"
#include "autofilm/task_groups.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace corvane::autofilm {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;

class RecordingHost : public FilmHost {
public:
    void start_queue() override {
        std::lock_guard lock(mutex_);
        ++queue_starts_;
    }
    bool dispatching() const override { return true; }
    std::size_t stop(const std::vector<std::string>&) override { return 0; }
    void rerun(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        reruns_.push_back(ids);
        for (const auto& id : ids)
            db::x("UPDATE tasks SET status='queued', message='Chờ chạy' WHERE id=?", {id});
    }
    MergeStarted start_merge(const std::string&, const std::vector<std::string>&,
                             const std::string&) override {
        // A film that got as far as merging would end with this refusal; none of the tests here
        // lets one get that far.
        throw api::HttpError(400, "Không tìm thấy ffmpeg trên máy");
    }
    std::vector<std::vector<std::string>> reruns() const {
        std::lock_guard lock(mutex_);
        return reruns_;
    }
    int queue_starts() const {
        std::lock_guard lock(mutex_);
        return queue_starts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> reruns_;
    int queue_starts_ = 0;
};

// A chat that never answers: the film stays in its first step until it is stopped.
writer::AccountAsk silent_chat() {
    // The lambda captures nothing and takes its arguments by value, so the coroutine holds no
    // reference to anything that may be gone when it resumes. At scale 0.001 one sleep lasts about
    // 3.6 s, and the loop then starts another; it is left only by an exception, such as a
    // cancellation during the sleep.
    return [](std::string, std::string, std::string) -> asio::awaitable<writer::Chat> {
        for (;;)
            co_await util::clock::sleep(3600);
    };
}

class FilmRoutes : public test::ServerTest {
protected:
    void SetUp() override {
        // The base class comes first because the inserts below need the store it opens.
        ServerTest::SetUp();
        util::clock::set_scale(0.001);
        db::x(
            "INSERT INTO accounts(id, seq, name, enabled, status, created_at) "
            "VALUES('acc1', 1, 'An', 1, 'ok', 1)");
        db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Phim - Mưa', 1)");
        api::App app;
        app.router.include(api::autofilm_routes(films_));
        // The hook keeps its own shared pointer, so the film maker outlives the app's shutdown.
        // Without stop() a film waiting for the silent chat would never finish.
        app.shutdown = [films = films_] { return films->stop(); };
        serve(std::move(app));
    }
    void TearDown() override {
        // The server is stopped while time is still scaled, so waits during the shutdown stay
        // short.
        ServerTest::TearDown();
        util::clock::set_scale(1);
    }

    // The film's record once it no longer runs.
    json::object ended(const std::string& jid) {
        json::object record;
        // At most 2000 readings 5 ms apart, so at least 10 s before giving up. The record may then
        // still say running, which is why callers check the status.
        for (int i = 0; i < 2000; ++i) {
            record = get("/api/autofilm/" + jid);
            if (record.at("status") != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return record;
    }

    test::HttpReply post(const json::value& body) {
        return client().post("/api/autofilm", util::json_text(body, util::kJsonCompact));
    }
    json::object get(const std::string& path) {
        const auto reply = client().get(path);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().as_object();
    }

    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    // Declared after `host_` because members are initialised in order and the film maker is built
    // from it.
    std::shared_ptr<AutoFilm> films_ = std::make_shared<AutoFilm>(silent_chat(), host_);
};

std::string detail(const test::HttpReply& reply) {
    return std::string(reply.json().at("detail").as_string());
}

TEST_F(FilmRoutes, StartRefusesABlankIdeaWithoutScenesAndUnfitBodies) {
    // None of these has both a blank idea and a usable scene list: a script that is null, empty,
    // without scenes or with scenes of the wrong type counts as no script at all, and the answer
    // is 400, not 422.
    const json::value refused[] = {
        json::object{{"idea", ""}},
        json::object{{"idea", " \n\t "}},
        json::object{{"idea", ""}, {"script", nullptr}},
        json::object{{"idea", ""}, {"script", json::object{}}},
        json::object{{"idea", ""}, {"script", json::object{{"title", "Mưa"}}}},
        json::object{{"idea", ""}, {"script", json::object{{"scenes", json::array{}}}}},
        json::object{{"idea", ""}, {"script", json::object{{"scenes", "cảnh 1"}}}},
    };
    for (const auto& body : refused) {
        const auto reply = post(body);
        EXPECT_EQ(reply.status, 400) << json::serialize(body);
        EXPECT_EQ(detail(reply), "Nhập ý tưởng phim trước");
    }
    // These fail on the shape of the body, before the idea is looked at: a script may not be a
    // string, and the idea has to be present even beside a script.
    EXPECT_EQ(post(json::object{{"idea", "Mưa"}, {"script", "kịch bản"}}).status, 422);
    EXPECT_EQ(post(json::object{{"script", json::object{}}}).status, 422);
    EXPECT_TRUE(get("/api/autofilm/current").at("job").is_null());
    // With no account left even a good idea is refused, and as with the earlier refusals no job is
    // left behind.
    db::x("DELETE FROM accounts");
    const auto no_account = post(json::object{{"idea", "Mưa"}});
    EXPECT_EQ(no_account.status, 400);
    EXPECT_EQ(detail(no_account),
              "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
    EXPECT_TRUE(get("/api/autofilm/current").at("job").is_null());
}

TEST_F(FilmRoutes, OneFilmAtATimeAndItsRecordByIdOrAsTheCurrentOne) {
    const auto started = post(json::object{{"idea", "Mèo thám tử"}, {"count", 4}});
    ASSERT_EQ(started.status, 200) << started.body;
    const json::object reply = started.json().as_object();
    // JSON objects here keep the order of insertion, so this pins `ok` as the first key of the
    // reply.
    EXPECT_EQ(reply.begin()->key(), "ok");
    const std::string jid(reply.at("job").as_string());
    EXPECT_EQ(jid.size(), 11u);

    const auto second = post(json::object{{"idea", "Phim khác"}});
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(detail(second), "Đang làm một phim khác — chờ phim đó xong");

    const json::object record = get("/api/autofilm/" + jid);
    EXPECT_EQ(record.at("id"), jid.c_str());
    EXPECT_EQ(record.at("status"), "running");
    EXPECT_EQ(record.at("step"), 1);  // the writer is waiting for Muse
    EXPECT_EQ(record.at("error"), "");
    EXPECT_EQ(record.at("project_id"), "");
    EXPECT_TRUE(record.at("film").is_null());
    EXPECT_TRUE(record.at("characters").as_array().empty());
    EXPECT_EQ(record.at("out"), "");
    EXPECT_EQ(record.at("duration"), 0);
    EXPECT_FALSE(record.contains("result"));

    const json::object current = get("/api/autofilm/current");
    EXPECT_EQ(current.at("job").at("id"), jid.c_str());

    // This id has the same 11 characters as a real one, so the 404 is about an unknown film and
    // not a malformed id.
    const auto unknown = client().get("/api/autofilm/00000000000");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail(unknown), "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");
}

TEST_F(FilmRoutes, AScriptWithoutPromptsEndsTheFilmAndFreesTheNextStart) {
    // The scene list is not empty, so the start accepts it despite the blank idea. Neither prompt
    // is usable, one being a number and the other blank, and that shows up only once the film
    // runs.
    const auto started = post(json::object{
        {"idea", ""},
        {"script", json::object{{"title", "Mưa"},
                                {"scenes", json::array{json::object{{"prompt", 3}},
                                                       json::object{{"prompt", "  "}}}}}}});
    ASSERT_EQ(started.status, 200) << started.body;
    const json::object record = ended(std::string(started.json().at("job").as_string()));
    EXPECT_EQ(record.at("status"), "error");
    EXPECT_EQ(record.at("error"), "Kịch bản chưa có prompt cảnh nào");
    EXPECT_EQ(record.at("step"), 1);
    EXPECT_EQ(record.at("stage"), "");
    EXPECT_TRUE(record.at("film").is_null());
    std::vector<std::string> lines;
    for (const auto& line : db::logs_since(0))
        lines.push_back(line.text);
    EXPECT_THAT(lines, Contains("[Làm phim] ❌ Kịch bản chưa có prompt cảnh nào"));

    // No stop is needed in between: a film that ended in an error no longer counts as running, and
    // the new one becomes the current film.
    const auto next = post(json::object{{"idea", "Nắng"}});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(get("/api/autofilm/current").at("job").at("id"), next.json().at("job"));
}

TEST_F(FilmRoutes, AFailedFilmWhoseLogLineCannotBeWrittenStillFreesTheNextStart) {
    // The trigger aborts every insert into the log, so the line that reports the film's failure
    // fails as well. The record must still reach its final state, or the next start would be
    // refused as a second film.
    db::x("CREATE TRIGGER full_log BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'full'); END");
    const json::object no_prompts{{"title", "Mưa"},
                                  {"scenes", json::array{json::object{{"prompt", ""}}}}};
    const auto started = post(json::object{{"idea", ""}, {"script", no_prompts}});
    ASSERT_EQ(started.status, 200) << started.body;
    const json::object record = ended(std::string(started.json().at("job").as_string()));
    EXPECT_EQ(record.at("status"), "error");
    EXPECT_EQ(record.at("error"), "Kịch bản chưa có prompt cảnh nào");
    EXPECT_EQ(record.at("stage"), "");
    EXPECT_TRUE(db::logs_since(0).empty());

    const auto next = post(json::object{{"idea", "Nắng"}});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(get("/api/autofilm/current").at("job").at("id"), next.json().at("job"));
}

// The task groups, run on a loop of the test's own.
class FilmGroups : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        util::clock::set_scale(0.001);
        db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Phim - Mưa', 1)");
        // An existing task with number 7 gives the project a highest number, so inserted groups
        // have to continue at 8.
        db::x(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
            "updated_at) "
            "VALUES('old', 'p1', 7, 'image', 'x', '1:1', 'done', 1, 1)");
    }
    void TearDown() override {
        util::clock::set_scale(1);
        StoreTest::TearDown();
    }

    // Waits for the group, setting states as `play` says before each reading: "done " and the
    // ids of the rows given back, in their order, the refusal's text, or "stopped: " and the
    // film's end text.
    std::string wait_for(const std::vector<std::string>& ids,
                         const std::function<void(int reading)>& play) {
        return wait_for(ids, play, host_);
    }
    // This overload takes the host so that a test can give each case a fresh one with empty
    // records.
    std::string wait_for(const std::vector<std::string>& ids,
                         const std::function<void(int reading)>& play, RecordingHost& host) {
        asio::io_context loop;
        // The coroutine refers to locals of this function by reference. That holds because the
        // function does not return before the future is ready, unless something throws.
        auto waiting = asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<std::string> {
                // Both kinds of ending become plain text, so a test can compare one string: a
                // refusal gives its own message, a stop gets a prefix to tell them apart.
                try {
                    auto rows = co_await _wait(host, job_, ids, "cảnh video");
                    std::string order;
                    for (const auto& row : rows)
                        order += (order.empty() ? "" : ",") + row.text("id");
                    co_return "done " + order;
                } catch (const api::HttpError& refused) {
                    co_return std::string(refused.detail().as_string());
                } catch (const FilmStopped& stopped) {
                    co_return "stopped: " + std::string(stopped.what());
                }
            },
            asio::use_future);
        // Everything runs on this one thread: `play` writes states, then run_one lets the loop
        // take one step, so the two never overlap. States set by play(0) are in the store before
        // the coroutine first runs. The number counts loop steps, which may be more than the
        // readings of the store.
        int reading = 0;
        while (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            play(reading++);
            loop.run_one();
        }
        return waiting.get();
    }

    static void set(const std::string& id, const std::string& status,
                    const std::string& message = "") {
        // The message is overwritten as well, so a call without one clears what the row said
        // before.
        db::x("UPDATE tasks SET status=?, message=? WHERE id=?", {status, message, id});
    }

    RecordingHost host_;
    AutoFilmJob job_;
};

TEST_F(FilmGroups, InsertNumbersAfterTheProjectAndKeepsNamesInReferences) {
    const auto ids =
        _insert(host_, "p1", "video", "16:9",
                {{"Cảnh 1", {{"/c/lan.png", "character", "Lan Ánh"}}}, {"Cảnh 2", {}}});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(host_.queue_starts(), 1);
    const auto first = db::one("SELECT * FROM tasks WHERE id=?", {ids[0]});
    const auto second = db::one("SELECT * FROM tasks WHERE id=?", {ids[1]});
    EXPECT_EQ(first->integer("seq"), 8);
    EXPECT_EQ(second->integer("seq"), 9);
    EXPECT_EQ(first->text("status"), "queued");
    EXPECT_EQ(first->text("message"), "Chờ chạy");
    EXPECT_EQ(first->text("ratio"), "16:9");
    // The search is in the stored text itself, so the name has to be kept as plain UTF-8 and not
    // as escape sequences.
    EXPECT_NE(first->text("refs").find("Lan Ánh"), std::string::npos);
    // Exact equality of the times holds because one clock reading serves the whole group, not one
    // per row.
    EXPECT_EQ(first->real("created_at"), second->real("updated_at"));
    EXPECT_EQ(first->real("created_at"), first->real("updated_at"));
    // An empty group gives back no ids but still starts the queue, which raises the count from 1
    // to 2.
    EXPECT_TRUE(_insert(host_, "p1", "image", "1:1", {}).empty());
    EXPECT_EQ(host_.queue_starts(), 2);
}

TEST_F(FilmGroups, FailuresAreRerunTwiceThenTheFilmStopsWithTheFirstMessage) {
    const auto ids = _insert(host_, "p1", "video", "16:9", {{"a", {}}, {"b", {}}});
    const std::string long_message(300, 'x');
    const std::string outcome = wait_for(ids, [&](int) {
        const auto row = db::one("SELECT status FROM tasks WHERE id=?", {ids[0]});
        // Fails the task whenever it is queued, which includes each time the host has rerun it. So
        // it fails three times: two failures lead to reruns, and the third ends the film with the
        // message cut from 300 to 160 characters.
        if (row->text("status") == "queued") set(ids[0], "error", long_message);
        set(ids[1], "done");
    });
    EXPECT_EQ(outcome, "1 cảnh video lỗi sau 2 lần thử: " + std::string(160, 'x'));
    EXPECT_THAT(host_.reruns(), ElementsAre(ElementsAre(ids[0]), ElementsAre(ids[0])));
    // The second task is done and the first is not, hence one of two.
    EXPECT_EQ(job_.progress, "1/2");
    std::vector<std::string> lines;
    for (const auto& line : db::logs_since(0))
        lines.push_back(line.text);
    EXPECT_THAT(lines, ElementsAre("[Làm phim] Tạo lại 1 cảnh video bị lỗi",
                                   "[Làm phim] Tạo lại 1 cảnh video bị lỗi"));
}

TEST_F(FilmGroups, OnlyTasksThatFailedOnTheirOwnAreRerunWhatTheUserStoppedEndsTheFilm) {
    struct Case {
        std::string first;   // the first task's state at the first reading
        std::string second;  // the second's
        std::string outcome;
        std::size_t reruns;
    };
    // A count of stopped tasks is part of the text. A stopped task beside a failed one counts as 1
    // and the failed one is not rerun; stopped beside idle counts as 2.
    const std::string stopped = "stopped: Đã dừng làm phim: 1 cảnh video đã bị dừng";
    const std::vector<Case> cases{
        {"error", "done", "done", 1},
        {"stopped", "done", stopped, 0},  // a task the user stopped or halted
        {"idle", "done", stopped, 0},     // put back by the Stop button
        {"stopped", "error", stopped, 0},
        {"stopped", "idle", "stopped: Đã dừng làm phim: 2 cảnh video đã bị dừng", 0},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        const auto ids = _insert(host, "p1", "video", "16:9", {{"a", {}}, {"b", {}}});
        const std::string outcome = wait_for(
            ids,
            [&](int reading) {
                // Later steps set both tasks to done. The rerun case needs this to finish, and in
                // the stopped cases a wait that ignored the first states would end as done and
                // fail the comparison.
                if (reading == 0) {
                    set(ids[0], c.first);
                    set(ids[1], c.second);
                } else {
                    set(ids[0], "done");
                    set(ids[1], "done");
                }
            },
            host);
        // Compared as a beginning, since a finished group's text goes on with the ids, which
        // differ from run to run.
        EXPECT_TRUE(outcome.starts_with(c.outcome))
            << c.first << " " << c.second << ": " << outcome;
        EXPECT_EQ(host.reruns().size(), c.reruns) << c.first << " " << c.second;
        // However the wait ended, by finishing or by a stop, it must leave no waiting entry in the
        // job, which all cases share.
        EXPECT_TRUE(job_.waiting.is_null());
    }
}

TEST_F(FilmGroups, DeletedTasksStopTheWaitAndFinishedGroupsReturnInOrder) {
    const auto ids = _insert(host_, "p1", "video", "16:9", {{"a", {}}, {"b", {}}});
    // The ids are passed in reverse, so the result shows that rows come back in the order asked
    // for and not by their number.
    EXPECT_EQ(wait_for({ids[1], ids[0]},
                       [&](int) {
                           set(ids[0], "done");
                           set(ids[1], "done");
                       }),
              "done " + ids[1] + "," + ids[0]);
    EXPECT_EQ(job_.progress, "2/2");
    EXPECT_EQ(wait_for({}, [](int) {}), "done ");
    EXPECT_EQ(job_.progress, "0/0");
    // The remaining task is still done from before, yet one missing row is enough to end the wait
    // with a refusal.
    db::x("DELETE FROM tasks WHERE id=?", {ids[1]});
    EXPECT_EQ(wait_for(ids, [](int) {}), "Một số tác vụ cảnh video đã bị xoá — dừng làm phim");
}

TEST_F(FilmGroups, TheStartAnswersBeforeThePipelineHasRun) {
    asio::io_context loop;
    AutoFilm films(silent_chat(), std::make_shared<RecordingHost>());
    AutoIn f;
    f.account_id = "acc1";
    f.idea.value = "Mưa";
    // Nothing runs the loop yet, so the pipeline cannot have begun: the record shows step 0 and
    // the opening stage text.
    const json::object started = films.start(loop.get_executor(), f);
    const json::value job = films.current().at("job");
    EXPECT_EQ(job.at("id"), started.at("job"));
    EXPECT_EQ(job.at("status"), "running");
    EXPECT_EQ(job.at("step"), 0);
    EXPECT_EQ(job.at("stage"), "Đang bắt đầu…");
    EXPECT_EQ(job.at("progress"), "");
    EXPECT_TRUE(job.at("characters").as_array().empty());
    EXPECT_FALSE(job.as_object().contains("result"));
    EXPECT_FALSE(job.as_object().contains("sessions"));
    EXPECT_EQ(films.running(), 1u);
    // poll() runs what is ready without blocking, so it returns once the film is waiting for the
    // silent chat in step 1.
    loop.poll();  // the film begins: its script is being written
    EXPECT_EQ(films.current().at("job").at("step"), 1);
    // stop() is itself a coroutine and needs the loop. run() returns when no work is left, which
    // the endless chat would prevent if the film were not stopped; get() then passes on any
    // exception from the stop.
    auto stopping = asio::co_spawn(loop, films.stop(), asio::use_future);
    loop.run();
    stopping.get();
}

}  // namespace
}  // namespace corvane::autofilm
