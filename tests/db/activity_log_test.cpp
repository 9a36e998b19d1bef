/*
 * Writes lines with log, reads them back with logs_since and looks at the ids in the logs table,
 * to pin down trimming, paging and numbering; ids are expected to start at 1 in each test.
 */
#include "db/activity_log.hpp"

#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::db {
namespace {

class ActivityLog : public test::StoreTest {
protected:
    void log_many(int count) {
        for (int i = 0; i < count; ++i)
            log("line " + std::to_string(i));
    }
    std::pair<std::int64_t, std::int64_t> id_range() {
        const auto r = one("SELECT MIN(id) AS lo, MAX(id) AS hi FROM logs");
        return {r->integer("lo"), r->integer("hi")};
    }
};

TEST_F(ActivityLog, KeepsTheNewest5000) {
    log_many(5001);
    // Ids 1 to 5001 were given out and the oldest row dropped. After 999 more, the highest id is
    // 6000 and the lowest kept is 6000 - 5000 + 1 = 1001.
    EXPECT_EQ(id_range(), (std::pair<std::int64_t, std::int64_t>{2, 5001}));
    log_many(999);
    EXPECT_EQ(id_range(), (std::pair<std::int64_t, std::int64_t>{1001, 6000}));
}

TEST_F(ActivityLog, ReadersGetEveryLineOnceInOrder) {
    log_many(25);
    const auto first = logs_since(0, 10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front().id, 1);
    EXPECT_EQ(first.front().text, "line 0");
    // The last id read is the cursor for the next page and is itself excluded: 25 - 10 = 15 lines
    // remain.
    EXPECT_EQ(logs_since(first.back().id, 300).size(), 15u);
    EXPECT_TRUE(logs_since(25).empty());
    EXPECT_EQ(logs_since(0).size(), 25u);
    EXPECT_GT(first.front().t, 1e9);
}

TEST_F(ActivityLog, NumbersGoOnAfterAClear) {
    log_many(3);
    x("DELETE FROM logs");
    log("[HỆ THỐNG] sau khi xoá");
    const auto lines = logs_since(0);
    ASSERT_EQ(lines.size(), 1u);
    // If ids restarted at 1, a reader still holding cursor 3 would miss the new line.
    EXPECT_EQ(lines[0].id, 4);
    EXPECT_EQ(lines[0].text, "[HỆ THỐNG] sau khi xoá");
    EXPECT_EQ(logs_since(3).size(), 1u);
}

}  // namespace
}  // namespace corvane::db
