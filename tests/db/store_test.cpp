/*
 * Pins down how the store behaves for its callers. q, one, x, many, update, script and transaction
 * work on the shared connection and see its uncommitted changes, while read, read_each and
 * read_kept see committed data only. Failed SQL is reported as SqliteError, a table or column
 * outside the schema as std::invalid_argument, and use after detach as std::logic_error. The
 * fixture's helpers insert the rows that most tests start from.
 */
#include "db/store.hpp"

#include "db/reads.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <functional>
#include <thread>

namespace corvane::db {
namespace {

class Store : public test::StoreTest {
protected:
    // Returns the new id because add_task needs it: tasks refer to their project, and deleting the
    // project deletes them.
    std::string add_project(const std::string& name) {
        const std::string id = new_id();
        x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {id, name, 1.0});
        return id;
    }
    // Both times are set to 1.0, far in the past, so that a later stamp by update() is easy to
    // tell apart.
    void add_task(const std::string& project, int seq, const std::string& status = "idle") {
        x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
          "updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
          {new_id(), project, seq, "image", "p", "9:16", status, 1.0, 1.0});
    }
};

TEST_F(Store, QueriesReturnDetachedRowsInColumnOrder) {
    const auto rows = q("SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS d");
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    EXPECT_EQ(r.name(0), "a");
    EXPECT_EQ(r.integer("a"), 1);
    EXPECT_EQ(r.text("b"), "x");
    EXPECT_TRUE(r.at("c").is_null());
    EXPECT_EQ(r.real("d"), 2.5);
    EXPECT_EQ(r[1].as_text(), "x");
    // A misspelt column name throws, so it cannot be mistaken for a NULL value.
    EXPECT_THROW(r.at("missing"), std::out_of_range);

    EXPECT_FALSE(one("SELECT id FROM projects WHERE name=?", {"nobody"}));
    EXPECT_TRUE(q("SELECT id FROM projects WHERE name=?", {"nobody"}).empty());
}

TEST_F(Store, ChangeCountsAndCascade) {
    const std::string project = add_project("P");
    for (int seq = 1; seq <= 3; ++seq)
        add_task(project, seq);
    EXPECT_EQ(x("UPDATE tasks SET status='queued' WHERE project_id=?", {project}), 3);
    EXPECT_EQ(x("UPDATE tasks SET status='queued' WHERE project_id='none'"), 0);
    // The count covers the project row alone; the three tasks removed by the cascade are not in
    // it.
    EXPECT_EQ(x("DELETE FROM projects WHERE id=?", {project}), 1);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM tasks")->integer("n"), 0);
}

TEST_F(Store, ManyIsAllOrNothing) {
    const std::string sql = "INSERT INTO settings(key, value) VALUES(?, ?)";
    // The third row fails on its null value after two rows have already gone in, so an empty table
    // afterwards proves the rollback.
    EXPECT_THROW(many(sql, {{"a", "1"}, {"b", "2"}, {"c", nullptr}}), SqliteError);
    EXPECT_FALSE(one("SELECT key FROM settings"));
    many(sql, {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(q("SELECT key FROM settings").size(), 2u);
    // The connection is usable after a rolled-back batch.
    EXPECT_THROW(many(sql, {{"a", "dup"}}), SqliteError);
    EXPECT_EQ(one("SELECT value FROM settings WHERE key='a'")->text("value"), "1");
}

TEST_F(Store, UpdateStampsOnlyTasksAndOnlyWithFields) {
    const std::string project = add_project("P");
    add_task(project, 1);
    const std::string id = one("SELECT id FROM tasks")->text("id");

    // With no fields nothing is written, and the time stamp stays as it was.
    update("tasks", id, {});
    EXPECT_EQ(one("SELECT updated_at FROM tasks")->real("updated_at"), 1.0);

    update("tasks", id, {{"status", "queued"}, {"progress", 5}});
    auto row = one("SELECT status, progress, updated_at FROM tasks");
    EXPECT_EQ(row->text("status"), "queued");
    EXPECT_EQ(row->integer("progress"), 5);
    // The stamp is the current time in seconds, so any limit well above the helper's 1.0 will do.
    EXPECT_GT(row->real("updated_at"), 1000.0);

    // A caller's own updated_at is replaced by the current time.
    update("tasks", id, {{"updated_at", 7.0}, {"message", "m"}});
    EXPECT_GT(one("SELECT updated_at FROM tasks")->real("updated_at"), 1000.0);

    x("INSERT INTO accounts(id, seq, name, created_at) VALUES('acc', 1, 'A', 1.0)");
    // accounts has no updated_at column, so stamping this table as well would make the statement
    // fail.
    update("accounts", "acc", {{"status", "ok"}});
    EXPECT_EQ(one("SELECT status FROM accounts")->text("status"), "ok");

    update("tasks", "no-such-id", {{"status", "done"}});  // no row, no error
}

TEST_F(Store, UpdateAcceptsOnlySchemaNames) {
    const std::string project = add_project("P");
    // Table and column names cannot be bound as parameters and end up in the SQL text, so update()
    // must check them first. The cases are SQL inside a column name, an unknown column, SQL inside
    // a table name, a real table outside the schema, and a column that tasks has but accounts
    // lacks.
    const struct {
        const char* table;
        const char* column;
    } refused[] = {
        {"tasks", "status=1; DROP TABLE tasks; --"},
        {"tasks", "nonexistent"},
        {"tasks; DROP TABLE tasks", "status"},
        {"sqlite_master", "name"},
        {"accounts", "updated_at"},
    };
    for (const auto& r : refused) {
        EXPECT_THROW(update(r.table, project, {{r.column, "x"}}), std::invalid_argument)
            << r.table << "." << r.column;
    }
    // Values stay parameters, whatever they hold.
    update("projects", project, {{"name", "x'); DROP TABLE tasks; --"}});
    EXPECT_EQ(one("SELECT name FROM projects WHERE id=?", {project})->text("name"),
              "x'); DROP TABLE tasks; --");
    EXPECT_TRUE(one("SELECT name FROM sqlite_master WHERE name='tasks'"));
}

TEST_F(Store, NewIdIsTwelveLowerHexDigits) {
    const boost::regex hex("[0-9a-f]{12}");
    // Twelve hex digits allow 16^12, about 2.8e14, different ids, so a repeat among 200 would
    // point to a poor generator and not to chance.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_id();
        EXPECT_TRUE(boost::regex_match(id, hex)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(Store, UseAfterCloseIsAnError) {
    detach();
    EXPECT_THROW(q("SELECT 1"), std::logic_error);
}

TEST_F(Store, ReadsSeeWhatWasCommittedAndNoOpenTransaction) {
    const std::string named =
        "SELECT name FROM projects WHERE name IN ('A', 'B', 'C') ORDER BY name";
    add_project("A");
    ASSERT_EQ(read(named).size(), 1u);
    // Inside the transaction q sees B, which the same connection has just inserted, while read
    // still finds only A. B becomes visible to read once the transaction returns.
    transaction([&] {
        add_project("B");
        EXPECT_EQ(q(named).size(), 2u);
        EXPECT_EQ(read(named).size(), 1u);
    });
    EXPECT_EQ(read(named).size(), 2u);
    // An exception from the callback undoes the work and still reaches the caller, so the rows
    // below are A and B, without C.
    EXPECT_THROW(transaction([&] {
                     add_project("C");
                     throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    const auto rows = read(named);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text("name"), "B");
    EXPECT_EQ(read("SELECT name FROM projects WHERE name=?", {"A"}).size(), 1u);
}

TEST_F(Store, ReadEachVisitsTheRowsOfReadInOrder) {
    for (const char* name : {"B", "A", "C"})
        add_project(name);
    const std::string sql = "SELECT name FROM projects WHERE name BETWEEN ? AND 'C' ORDER BY name";
    std::vector<std::string> names;
    // The projects were inserted as B, A, C. Binding "B" as the lower limit leaves A out, and the
    // query's ordering gives B, then C.
    read_each(sql, {"B"}, [&names](Row row) { names.push_back(row.text("name")); });
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(read(sql, {"B"}).size(), 2u);
    // SQLite itself would treat the unbound parameter as NULL and find no rows; the store reports
    // the missing argument.
    EXPECT_THROW(read_each(sql, {}, [](Row) {}), SqliteError);
}

TEST_F(Store, ReadsNeverWrite) {
    EXPECT_THROW(read("INSERT INTO projects(id, name, created_at) VALUES('x', 'X', 1)"),
                 SqliteError);
    EXPECT_FALSE(one("SELECT id FROM projects WHERE id='x'"));
}

TEST_F(Store, KeptReadsFollowEveryKindOfCommit) {
    const std::string counts = "SELECT status, COUNT(*) n FROM tasks GROUP BY status";
    const std::string project = add_project("A");
    // Compares the kept result with a fresh query on the writing connection, row by row as JSON.
    // Sizes are compared first, so that the loop cannot index past the shorter list.
    const auto same_as_writer = [&] {
        const auto kept = read_kept(counts);
        const auto now = q(counts);
        if (kept.size() != now.size()) return false;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].to_json() != now[i].to_json()) return false;
        }
        return true;
    };
    // Fills the kept result before the first write, so each case below starts with something that
    // could be out of date.
    ASSERT_TRUE(same_as_writer());
    // The order matters, as each write builds on the earlier ones and changes the counts per
    // status. Task 1 is queued, then the batch makes it running (there is no task 2 yet). The
    // transaction adds tasks 2 and 3, the update turns 3 from error to done, the script deletes 1,
    // and the other thread adds 4 as paused. A kept result that missed any of these commits would
    // differ.
    const std::vector<std::pair<std::string, std::function<void()>>> writes{
        {"one statement", [&] { add_task(project, 1, "queued"); }},
        {"a batch",
         [&] {
             many("UPDATE tasks SET status=? WHERE seq=?", {{"running", 1}, {"done", 2}});
         }},
        {"a transaction",
         [&] {
             transaction([&] {
                 add_task(project, 2, "queued");
                 add_task(project, 3, "error");
             });
         }},
        {"an update", [&] { x("UPDATE tasks SET status='done' WHERE seq=3"); }},
        {"a script", [&] { script("DELETE FROM tasks WHERE seq=1"); }},
        {"another thread", [&] { std::thread([&] { add_task(project, 4, "paused"); }).join(); }},
    };
    for (const auto& [name, write] : writes) {
        write();
        EXPECT_TRUE(same_as_writer()) << name;
        // Nothing was written since the last call, so this covers the answer when the kept result
        // is still current.
        EXPECT_TRUE(same_as_writer()) << name << ", asked again";
    }
}

TEST_F(Store, ReadsFollowANewAttach) {
    const std::string project = add_project("A");
    add_task(project, 1, "queued");
    const std::string counts = "SELECT status, COUNT(*) n FROM tasks GROUP BY status";
    // Both kinds of read are used on the first file, so anything they hold on to belongs to it
    // when the file changes.
    ASSERT_EQ(read_kept(counts).size(), 1u);
    ASSERT_EQ(read("SELECT id FROM projects WHERE name='A'").size(), 1u);

    const test::TempDir other;
    attach(other.path() / "other.db");
    // Bare tables with just the columns in use let the same SQL run on the new file, where rows
    // could only come from the old one.
    script("CREATE TABLE tasks (status TEXT); CREATE TABLE projects (id TEXT, name TEXT)");
    EXPECT_TRUE(read_kept(counts).empty());
    EXPECT_TRUE(read("SELECT id FROM projects WHERE name='A'").empty());
    // Closes other.db while its directory still exists; `other` is destroyed right after this.
    detach();
}

}  // namespace
}  // namespace corvane::db
