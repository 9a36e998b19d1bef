// One immediate transaction in the store: all of it or nothing, and nothing in between.
#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvane::db {
namespace {

class Transaction : public test::StoreTest {};

std::int64_t logs() {
    return one("SELECT COUNT(*) n FROM logs")->integer("n");
}

TEST_F(Transaction, CommitsEverythingOrNothing) {
    transaction([] {
        x("INSERT INTO logs(t, text) VALUES(1, 'a')");
        x("INSERT INTO logs(t, text) VALUES(2, 'b')");
    });
    EXPECT_EQ(logs(), 2);
    EXPECT_THROW(transaction([] {
                     x("INSERT INTO logs(t, text) VALUES(3, 'c')");
                     throw std::runtime_error("refused");
                 }),
                 std::runtime_error);
    EXPECT_THROW(transaction([] {
                     x("INSERT INTO logs(t, text) VALUES(3, 'c')");
                     x("INSERT INTO logs(t) VALUES(4)");  // text may not be NULL
                 }),
                 SqliteError);
    EXPECT_EQ(logs(), 2);
    // The store is usable afterwards, also for transactions of its own.
    many("INSERT INTO logs(t, text) VALUES(?, ?)", {{5, "d"}});
    EXPECT_EQ(logs(), 3);
}

// Each thread reads the highest number and inserts the next; no number is taken twice.
TEST_F(Transaction, AReadAndItsWritesAreOneStep) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                transaction([] {
                    const auto top =
                        one("SELECT CAST(IFNULL(MAX(t), 0) AS INTEGER) m FROM logs")->integer("m");
                    x("INSERT INTO logs(t, text) VALUES(?, 'n')", {top + 1});
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(one("SELECT COUNT(DISTINCT t) n FROM logs")->integer("n"), 200);
    EXPECT_EQ(marks(0), "");
    EXPECT_EQ(marks(3), "?,?,?");
}

}  // namespace
}  // namespace corvane::db
