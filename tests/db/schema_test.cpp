#include "db/schema.hpp"

#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::db {
namespace {

std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> names;
    for (const Row& info : q("PRAGMA table_info(" + table + ")")) {
        names.push_back(info.text("name"));
    }
    return names;
}

// Every table's schema and content, for comparing two states of the file.
std::vector<std::string> dump() {
    std::vector<std::string> lines;
    for (const Row& t : q("SELECT name, sql FROM sqlite_master ORDER BY name")) {
        // SQLite stores a NULL sql for the indexes it creates itself for keys, hence
        // text_or_empty.
        lines.push_back(t.text("name") + ": " + t.text_or_empty("sql"));
        // Indexes are listed in sqlite_master too, but selecting from one is an error. Their
        // definition line is still compared.
        if (t.text("name").starts_with("sqlite_") || t.text("name").starts_with("ix_")) continue;
        // A fixed row order is needed, or two dumps of equal content could differ.
        for (const Row& r : q("SELECT * FROM " + t.text("name") + " ORDER BY rowid")) {
            std::string line;
            for (std::size_t i = 0; i < r.size(); ++i)
                line += r[i].to_text() + "|";
            lines.push_back(line);
        }
    }
    return lines;
}

// The transactions committed to the write-ahead log beside `file`, each one sync of the disk:
// a commit's last frame alone carries the database's size after it.
int commits_in_log(const std::filesystem::path& file) {
    const std::string log = test::read_file(file.string() + "-wal");
    // Reads four bytes, highest first: 00 00 10 00 gives 4096. Without the cast, a byte above 0x7F
    // could be sign-extended and overwrite the higher bits.
    const auto number = [&](std::size_t at) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < 4; ++i)
            n = n << 8 | static_cast<unsigned char>(log[at + i]);
        return n;
    };
    constexpr std::size_t kLogHeader = 32;
    constexpr std::size_t kFrameHeader = 24;
    // A log shorter than its header holds no commit, and reading the page size at offset 8 could
    // run past its end.
    if (log.size() < kLogHeader) return 0;
    const std::size_t page = number(8);
    int commits = 0;
    // With 4096-byte pages the frames start at 32, 4152, 8272 and so on, 4120 bytes apart. The
    // bound leaves out a frame that is cut off at the end of the file.
    for (std::size_t at = kLogHeader; at + kFrameHeader + page <= log.size();
         at += kFrameHeader + page) {
        commits += number(at + 4) != 0;
    }
    return commits;
}

class Schema : public test::StoreTest {};

TEST_F(Schema, FreshDatabaseHasEverythingInOrder) {
    std::vector<std::string> tables;
    for (const Row& r : q("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY rowid")) {
        tables.push_back(r.text("name"));
    }
    // Tables are read by rowid, so this pins the order of creation as well as the names.
    EXPECT_EQ(tables, (std::vector<std::string>{"projects", "tasks", "accounts", "proxies",
                                                "characters", "settings", "logs"}));
    EXPECT_EQ(q("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'ix_%'").size(),
              2u);
    EXPECT_EQ(
        columns_of("tasks"),
        (std::vector<std::string>{
            "id",        "project_id", "seq",          "kind",         "prompt",     "ratio",
            "refs",      "status",     "progress",     "message",      "account_id", "session_id",
            "outputs",   "attempts",   "created_at",   "updated_at",   "origin",     "cont_session",
            "cont_skip", "parent_seq", "last_session", "last_account", "out_no"}));
    EXPECT_EQ(columns_of("accounts"),
              (std::vector<std::string>{
                  "id",          "seq",           "name",          "email",
                  "enabled",     "image_threads", "video_threads", "proxy_id",
                  "status",      "status_msg",    "checked_at",    "created_at",
                  "quota_pct",   "quota_reset",   "quota_status",  "quota_tier",
                  "quota_label", "topup_pct",     "topup_label",   "quota_checked_at"}));
    const auto projects = q("SELECT name FROM projects");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].text("name"), "Mặc định");
    EXPECT_EQ(one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
}

// A first start syncs the disk once for the whole schema and its first project; a later one
// finds nothing to write.
TEST_F(Schema, ANewDatabaseIsMadeInOneTransaction) {
    // The fixture's own database has to be let go first, as the store works on one file at a time.
    detach();
    const auto file = p().DATA / "new.db";
    open(file);
    EXPECT_EQ(commits_in_log(file), 1);
    EXPECT_EQ(q("SELECT id FROM projects").size(), 1u);
    detach();
    // SQLite normally deletes the log when the last connection closes, and then the count to keep
    // is 0. If the log survives, its commits are counted before reopening. Either way the second
    // open must add none.
    const int kept = std::filesystem::exists(file.string() + "-wal") ? commits_in_log(file) : 0;
    open(file);
    EXPECT_EQ(commits_in_log(file), kept);
}

TEST_F(Schema, AllowListCoversExactlyTheSchemaColumns) {
    for (const TableDef& table : tables()) {
        const auto present = columns_of(std::string(table.name));
        // The equal count catches a defined column that the table lacks; the loop below catches a
        // table column that the allow list lacks.
        EXPECT_EQ(present.size(), table.columns.size() + table.added.size());
        for (const auto& column : present)
            EXPECT_TRUE(is_column(table.name, column)) << column;
    }
    EXPECT_FALSE(is_column("tasks", "name"));
    // An unknown table is answered with false, not with an exception.
    EXPECT_FALSE(is_column("stats", "id"));
}

TEST_F(Schema, OldDatabaseIsMigratedAndRepaired) {
    detach();
    const auto file = p().DATA / "old.db";
    // Using open here would create the current tables before the old script could make its own.
    attach(file);
    script(test::read_file(CORVANE_SOURCE_ROOT "/tests/fixtures/old_schema.sql"));
    detach();

    open(file);
    const auto run = one("SELECT * FROM tasks WHERE id='t-run'");
    EXPECT_EQ(run->text("status"), "queued");
    EXPECT_EQ(run->integer("progress"), 0);
    EXPECT_EQ(run->text("message"), "Chạy tiếp sau khi mở lại app");
    // A value this small is no current time: the repair requeues the task without stamping
    // updated_at, unlike update().
    EXPECT_EQ(run->real("updated_at"), 123.5);
    EXPECT_EQ(run->text("account_id"), "acc1");
    EXPECT_EQ(run->text("session_id"), "sess-1");
    EXPECT_EQ(run->integer("attempts"), 1);
    EXPECT_EQ(run->text("origin"), "muse");
    EXPECT_TRUE(run->at("out_no").is_null());

    EXPECT_EQ(one("SELECT status FROM tasks WHERE id='t-done'")->text("status"), "done");
    const auto checking = one("SELECT * FROM accounts WHERE id='acc1'");
    EXPECT_EQ(checking->text("status"), "unknown");
    EXPECT_EQ(checking->text("status_msg"), "đang kiểm tra");
    EXPECT_EQ(checking->real("checked_at"), 140.0);
    EXPECT_EQ(checking->text("quota_label"), "");
    EXPECT_TRUE(checking->at("quota_pct").is_null());
    EXPECT_EQ(one("SELECT status FROM accounts WHERE id='acc2'")->text("status"), "logged_out");
    // Projects existed, so no default one is added.
    EXPECT_EQ(q("SELECT id FROM projects").size(), 1u);

    // Migration has to be repeatable: opening the migrated file again may change neither a
    // definition nor a row, so the repairs must not match their own results.
    const auto before = dump();
    detach();
    open(file);
    EXPECT_EQ(dump(), before);
}

TEST_F(Schema, RunningMergeTasksAreLeftAlone) {
    const std::string project = one("SELECT id FROM projects")->text("id");
    x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, "
      "updated_at, origin) VALUES('m', ?, 1, 'video', '', '9:16', 'running', 1, 2, 'merge')",
      {project});
    detach();
    // Reopening runs the same repair that turned t-run, with origin 'muse', from its stored state
    // into 'queued'. The origin 'merge' is what exempts this row.
    open(p().DB_FILE);
    EXPECT_EQ(one("SELECT status FROM tasks WHERE id='m'")->text("status"), "running");
}

TEST_F(Schema, NoDefaultProjectIsAddedWhileOneRemains) {
    x("INSERT INTO projects(id, name, created_at) VALUES('p2', 'Khác', 5)");
    // The remaining project has another name, which shows that the default is added for an empty
    // table and not for a missing name.
    x("DELETE FROM projects WHERE id!='p2'");
    ensure_default_project();
    EXPECT_EQ(q("SELECT id FROM projects").size(), 1u);
    x("DELETE FROM projects");
    ensure_default_project();
    EXPECT_EQ(one("SELECT name FROM projects")->text("name"), "Mặc định");
}

}  // namespace
}  // namespace corvane::db
