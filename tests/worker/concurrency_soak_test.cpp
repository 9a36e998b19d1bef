// Threads create, run, stop and edit tasks while a hundred runs go on. Built again under
// ThreadSanitizer by the CI.
#include "db/store.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::worker {
namespace {

class ConcurrencySoak : public test::RunnerTest {};

int submits_of(const test::FakeMuse& muse, const std::string& prompt) {
    int n = 0;
    for (const auto& sent : muse.submits())
        n += sent.prompt == prompt;
    return n;
}

TEST_F(ConcurrencySoak, RunControlFromManyThreadsKeepsTheInvariants) {
    for (int i = 0; i < 5; ++i)
        add_account("Acc" + std::to_string(i), 20, 20);
    set("max_total_threads", "0");
    const auto project = add_project("P");
    // Video files: saving them involves no image library, whose own threads the sanitizer
    // cannot see into.
    muse.set_default(test::files({test::video_file()}, 40));

    std::vector<std::string> stop_pool, run_pool;
    for (int i = 0; i < 100; ++i) {
        const auto id = add_task(project, i % 3 == 0 ? "video" : "image", "t" + std::to_string(i));
        (i % 2 == 0 ? stop_pool : run_pool).push_back(id);
    }
    on_loop([this] { runner.start(); });
    runner.queue_changed();
    ASSERT_TRUE(wait_until([this] { return runner.active_count() >= 50; }));

    std::atomic<bool> broken{false};
    std::mutex stopped_mutex;
    std::map<std::string, int> stopped_at;  // prompt -> submits when its stop returned

    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // creates tasks, each numbered after the project's last
        for (int i = 0; i < 60; ++i) {
            db::x(
                "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
                "updated_at) SELECT ?, ?, COALESCE(MAX(seq), 0) + 1, 'image', ?, '9:16', "
                "'queued', 1, 1 FROM tasks WHERE project_id=?",
                {db::new_id(), project, "new" + std::to_string(i), project});
            runner.queue_changed();
        }
    });
    threads.emplace_back([&] {  // stops, and never runs those tasks again
        for (const auto& id : stop_pool) {
            runner.stop(std::vector<std::string>{id});
            const auto row = db::one("SELECT prompt FROM tasks WHERE id=?", {id});
            std::lock_guard lock(stopped_mutex);
            stopped_at[row->text("prompt")] = submits_of(muse, row->text("prompt"));
        }
    });
    threads.emplace_back([&] {  // runs again and edits what is not running
        for (int round = 0; round < 3; ++round) {
            for (const auto& id : run_pool) {
                db::x("UPDATE tasks SET ratio='16:9' WHERE id=? AND status<>'running'", {id});
                runner.run({id});
            }
        }
    });
    threads.emplace_back([&] {  // checks the maps from the loop while all this goes on
        for (int i = 0; i < 200; ++i) {
            const bool consistent = on_loop([this] {
                if (runner.active().size() != runner.active().meta().size()) return false;
                for (const auto& [id, meta] : runner.active().meta()) {
                    if (!runner.active().contains(id)) return false;
                }
                return runner.active_count() == runner.active().size();
            });
            if (!consistent) broken = true;
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(broken);

    ASSERT_TRUE(wait_until([this] { return idle(); }, std::chrono::seconds(120)));
    EXPECT_EQ(db::one("SELECT COUNT(*) n FROM tasks WHERE status='running'")->integer("n"), 0);
    EXPECT_EQ(db::one("SELECT COUNT(*) n FROM tasks WHERE status='queued'")->integer("n"), 0);
    for (const auto& [prompt, submits] : stopped_at) {
        EXPECT_EQ(submits_of(muse, prompt), submits) << prompt;
    }
    EXPECT_EQ(db::one("SELECT COUNT(*) n FROM (SELECT seq FROM tasks GROUP BY project_id, seq "
                      "HAVING COUNT(*) > 1)")
                  ->integer("n"),
              0);
    EXPECT_EQ(muse.high_water_total() >= 50, true);
}

}  // namespace
}  // namespace corvane::worker
