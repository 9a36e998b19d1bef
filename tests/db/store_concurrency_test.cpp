/*
 * Puts the store under load from several threads. In the first test every thread writes through
 * the one connection with log, update, many and set_setting; in the second a single writer commits
 * batches while readers count rows with read and read_kept. Threads report through atomics, and
 * the totals are checked only after the joins, when they can no longer change.
 */
#include "db/activity_log.hpp"
#include "db/reads.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::db {
namespace {

class StoreConcurrency : public test::StoreTest {};

TEST_F(StoreConcurrency, ThreadsShareTheOneConnectionSafely) {
    const std::string project = one("SELECT id FROM projects")->text("id");
    std::vector<Args> tasks;
    // There are fewer tasks than rounds on purpose: i % 50 brings each thread back to every row 24
    // times, so the threads compete for the same rows.
    for (int seq = 0; seq < 50; ++seq) {
        tasks.push_back({new_id(), project, seq, "image", "p", "9:16", "queued", 1.0, 1.0});
    }
    many(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
        "updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
        tasks);
    const auto ids = q("SELECT id FROM tasks ORDER BY seq");

    constexpr int kThreads = 6;
    constexpr int kRounds = 1200;
    std::atomic<int> failed_batches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                log("thread " + std::to_string(t) + " line " + std::to_string(i));
                update("tasks", ids[static_cast<std::size_t>(i) % ids.size()].text("id"),
                       {{"progress", i % 100}});
                // Rounds 0, 50, ... 1150 make 24 batches per thread and 144 in all. The key names
                // thread and round, so the first row can always be inserted and only the second
                // one fails.
                if (i % 50 == 0) {
                    // The second row breaks the primary key: nothing of the batch may stay.
                    const std::string key = "batch-" + std::to_string(t) + "-" + std::to_string(i);
                    // The exception has to be caught inside the thread, since one that leaves a
                    // thread's function ends the whole process.
                    try {
                        many("INSERT INTO settings(key, value) VALUES(?, ?)",
                             {{key, "1"}, {key, "2"}});
                    } catch (const SqliteError&) {
                        ++failed_batches;
                    }
                }
                if (i % 100 == 0) set_setting("last_" + std::to_string(t), i);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failed_batches.load(), kThreads * (kRounds / 50));
    EXPECT_FALSE(one("SELECT key FROM settings WHERE key LIKE 'batch-%'"));
    const auto logs = one("SELECT COUNT(*) AS n, MIN(id) AS lo, MAX(id) AS hi FROM logs");
    // 6 * 1200 = 7200 lines were logged. The count together with the lowest and highest id shows
    // that the kept ids have no gap: with 5000 kept, they run from 2201 to 7200.
    EXPECT_EQ(logs->integer("n"), kLogKeep);
    EXPECT_EQ(logs->integer("hi"), kThreads * kRounds);
    EXPECT_EQ(logs->integer("lo"), kThreads * kRounds - kLogKeep + 1);
    for (int t = 0; t < kThreads; ++t) {
        // 1100 is the last multiple of 100 below 1200, so each thread's latest write must have
        // won.
        EXPECT_EQ(get_setting("last_" + std::to_string(t)), "1100");
    }
}

TEST_F(StoreConcurrency, ReadersBesideTheWriterSeeWholeBatchesOnly) {
    constexpr int kBatch = 10;
    constexpr int kBatches = 200;
    constexpr int kReaders = 4;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                // The two counts are separate reads and may fall on either side of a commit, so
                // they are not compared with each other. Each must be a multiple of 10 by itself;
                // a count of 37 would mean that part of a batch was visible.
                const auto n = read("SELECT COUNT(*) n FROM settings WHERE key LIKE 'b-%'")
                                   .front()
                                   .integer("n");
                const auto kept = read_kept("SELECT COUNT(*) n FROM settings WHERE key LIKE 'b-%'")
                                      .front()
                                      .integer("n");
                if (n % kBatch != 0 || kept % kBatch != 0) ++torn;
                ++reads;
            }
        });
    }
    for (int b = 0; b < kBatches; ++b) {
        std::vector<Args> rows;
        for (int i = 0; i < kBatch; ++i)
            rows.push_back({"b-" + std::to_string(b) + "-" + std::to_string(i), "1"});
        many("INSERT INTO settings(key, value) VALUES(?, ?)", rows);
    }
    // Has to come before the joins, because the readers loop until it is false.
    writing = false;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(torn.load(), 0);
    // Without a single finished read, the zero in torn would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(read("SELECT COUNT(*) n FROM settings WHERE key LIKE 'b-%'").front().integer("n"),
              kBatch * kBatches);
}

}  // namespace
}  // namespace corvane::db
