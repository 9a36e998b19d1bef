/*
 * Checks how a registry names, finds and drops shared jobs. Adding takes a millisecond time and
 * gives back a hexadecimal id, which later finds the same pointer, while the current job follows
 * the order of adding and not the clock. Pruning asks a caller's predicate which jobs have
 * finished, and running jobs outlast it whatever the limit.
 */
#include "util/job_registry.hpp"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

struct Job {
    bool running = true;
};

TEST(JobRegistry, IdsAreTheMillisecondInHexAndNeverCollide) {
    EXPECT_EQ(job_id(0x18c3a2b4f01), "18c3a2b4f01");
    EXPECT_EQ(job_id(255), "ff");
    JobRegistry<Job> jobs;
    const auto first = std::make_shared<Job>();
    const auto second = std::make_shared<Job>();
    const auto third = std::make_shared<Job>();
    EXPECT_EQ(jobs.add(1000, first), "3e8");
    EXPECT_EQ(jobs.add(1000, second), "3e9");  // the same millisecond moves on
    // 1001 is 0x3e9, already taken by the second job, so the third moves on to 1002, which is
    // 0x3ea.
    EXPECT_EQ(jobs.add(1001, third), "3ea");
    EXPECT_EQ(jobs.find("3e8"), first);
    EXPECT_EQ(jobs.find("3e9"), second);
    EXPECT_EQ(jobs.find("3eb"), nullptr);
}

TEST(JobRegistry, CurrentIsTheLastStartedWhateverTheClockSaid) {
    JobRegistry<Job> jobs;
    EXPECT_EQ(jobs.current(), nullptr);
    const auto later = std::make_shared<Job>();
    const auto earlier_clock = std::make_shared<Job>();
    jobs.add(5000, later);
    jobs.add(4000, earlier_clock);  // the clock stepped back
    EXPECT_EQ(jobs.current(), earlier_clock);
}

TEST(JobRegistry, PruneKeepsTheLatestFinishedAndEveryRunningJob) {
    JobRegistry<Job> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        auto job = std::make_shared<Job>();
        job->running = i == 2 || i == 7;
        ids.push_back(jobs.add(100 + i, job));
    }
    // Jobs 0, 1, 3, 4, 5 and 6 have finished. Keeping five of them drops just job 0, which leaves
    // seven.
    jobs.prune(5, [](const Job& job) { return !job.running; });
    EXPECT_EQ(jobs.size(), 7u);
    EXPECT_EQ(jobs.find(ids[0]), nullptr);
    for (int i = 1; i < 8; ++i)
        EXPECT_NE(jobs.find(ids[i]), nullptr) << i;
    jobs.prune(0, [](const Job& job) { return !job.running; });
    EXPECT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs.find(ids[2]), nullptr);
    EXPECT_EQ(jobs.current(), jobs.find(ids[7]));
}

}  // namespace
}  // namespace corvane::util
