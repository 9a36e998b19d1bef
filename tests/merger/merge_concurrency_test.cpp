// Two merges side by side while other threads keep reading their records.
#include "merger/merge_job.hpp"

#include "support/clips.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::merger {
namespace {

class MergeConcurrency : public test::InstallTest {};

TEST_F(MergeConcurrency, TwoJobsAndBusyReaders) {
    test::make_clip(install_ / "a.mp4", {320, 240, "25", 1.0, true});
    test::make_clip(install_ / "b.mp4", {320, 240, "25", 1.0, false});
    const std::vector<std::string> files = {(install_ / "a.mp4").string(),
                                            (install_ / "b.mp4").string()};
    // Both jobs share this callback and may finish at the same moment, so the counter has to be
    // atomic.
    std::atomic<int> callbacks{0};
    const auto count = [&](const MergeJob&) { ++callbacks; };
    const std::string first = start(files, (install_ / "one.mp4").string(), count);
    const std::string second = start(files, (install_ / "two.mp4").string(), count);

    std::atomic<bool> reading{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // The readers ask for both records again and again while the jobs update them, so each
        // read must give a complete record: present, with progress no higher than 100, and ready
        // to turn into JSON.
        readers.emplace_back([&] {
            while (reading) {
                for (const auto& id : {first, second}) {
                    const auto record = job(id);
                    ASSERT_TRUE(record);
                    EXPECT_LE(record->progress, 100);
                    EXPECT_FALSE(record->to_json().empty());
                }
            }
        });
    }
    // This waits for both callbacks, not for success; the states are checked at the end.
    while (callbacks < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The readers loop until this flag drops, so it must be cleared before they are joined.
    reading = false;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(job(first)->state, "done") << job(first)->error;
    EXPECT_EQ(job(second)->state, "done") << job(second)->error;
}

}  // namespace
}  // namespace corvane::merger
