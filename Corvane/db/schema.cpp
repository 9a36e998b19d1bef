#include "db/schema.hpp"

#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <array>

namespace corvane::db {
namespace {

// The count in the type is written by hand here and below. Too small does not compile, but too
// large compiles and leaves a nameless entry that breaks the script.
constexpr std::array<ColumnDef, 3> kProjects{{
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"created_at", "REAL NOT NULL"},
}};

// Used only when the table is created. A column added here would not reach existing files, because
// CREATE TABLE IF NOT EXISTS leaves their table alone, so new ones belong in kTasksAdded.
constexpr std::array<ColumnDef, 16> kTasks{{
    {"id", "TEXT PRIMARY KEY"},
    {"project_id", "TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE"},
    {"seq", "INTEGER NOT NULL"},
    {"kind", "TEXT NOT NULL"},
    {"prompt", "TEXT NOT NULL"},
    {"ratio", "TEXT NOT NULL"},
    {"refs", "TEXT NOT NULL DEFAULT '[]'"},
    {"status", "TEXT NOT NULL"},
    {"progress", "INTEGER NOT NULL DEFAULT 0"},
    {"message", "TEXT NOT NULL DEFAULT ''"},
    {"account_id", "TEXT"},
    {"session_id", "TEXT"},
    {"outputs", "TEXT NOT NULL DEFAULT '[]'"},
    {"attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "REAL NOT NULL"},
    {"updated_at", "REAL NOT NULL"},
}};

// SQLite adds a NOT NULL column only with a default that is not null, so an entry here either has
// one or allows null. Existing rows take the default: tasks from before `origin` count as 'muse'.
constexpr std::array<ColumnDef, 7> kTasksAdded{{
    {"origin", "TEXT NOT NULL DEFAULT 'muse'"},
    {"cont_session", "TEXT"},
    {"cont_skip", "TEXT"},
    {"parent_seq", "INTEGER"},
    {"last_session", "TEXT"},
    {"last_account", "TEXT"},
    {"out_no", "INTEGER"},
}};

constexpr std::array<ColumnDef, 12> kAccounts{{
    {"id", "TEXT PRIMARY KEY"},
    {"seq", "INTEGER NOT NULL"},
    {"name", "TEXT NOT NULL"},
    {"email", "TEXT NOT NULL DEFAULT ''"},
    {"enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"image_threads", "INTEGER NOT NULL DEFAULT 2"},
    {"video_threads", "INTEGER NOT NULL DEFAULT 2"},
    {"proxy_id", "TEXT"},
    {"status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"status_msg", "TEXT NOT NULL DEFAULT ''"},
    {"checked_at", "REAL"},
    {"created_at", "REAL NOT NULL"},
}};

constexpr std::array<ColumnDef, 8> kAccountsAdded{{
    {"quota_pct", "INTEGER"},
    {"quota_reset", "REAL"},
    {"quota_status", "TEXT NOT NULL DEFAULT ''"},
    {"quota_tier", "TEXT NOT NULL DEFAULT ''"},
    {"quota_label", "TEXT NOT NULL DEFAULT ''"},
    {"topup_pct", "INTEGER"},
    {"topup_label", "TEXT NOT NULL DEFAULT ''"},
    {"quota_checked_at", "REAL"},
}};

constexpr std::array<ColumnDef, 12> kProxies{{
    {"id", "TEXT PRIMARY KEY"},
    {"label", "TEXT NOT NULL DEFAULT ''"},
    {"host", "TEXT NOT NULL"},
    {"port", "INTEGER NOT NULL"},
    {"username", "TEXT NOT NULL DEFAULT ''"},
    {"password", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"ping_ms", "INTEGER"},
    {"ip", "TEXT NOT NULL DEFAULT ''"},
    {"country", "TEXT NOT NULL DEFAULT ''"},
    {"checked_at", "REAL"},
    {"created_at", "REAL NOT NULL"},
}};

constexpr std::array<ColumnDef, 5> kCharacters{{
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"note", "TEXT NOT NULL DEFAULT ''"},
    {"images", "TEXT NOT NULL DEFAULT '[]'"},
    {"created_at", "REAL NOT NULL"},
}};

// The primary key on `key` is what ON CONFLICT(key) in set_setting needs.
constexpr std::array<ColumnDef, 2> kSettings{{
    {"key", "TEXT PRIMARY KEY"},
    {"value", "TEXT NOT NULL"},
}};

// AUTOINCREMENT never hands out an id again, even after rows are deleted, so a reader's last id
// stays a valid position.
constexpr std::array<ColumnDef, 3> kLogs{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"t", "REAL NOT NULL"},
    {"text", "TEXT NOT NULL"},
}};

constexpr std::array<TableDef, 7> kTables{{
    {"projects", kProjects, {}},
    {"tasks", kTasks, kTasksAdded},
    {"accounts", kAccounts, kAccountsAdded},
    {"proxies", kProxies, {}},
    {"characters", kCharacters, {}},
    {"settings", kSettings, {}},
    {"logs", kLogs, {}},
}};

// These run before the added columns exist, so an index here may name only columns that are
// created with the table.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS ix_tasks_project ON tasks(project_id, seq);\n"
    "CREATE INDEX IF NOT EXISTS ix_tasks_status ON tasks(status);\n";

bool has_column(std::span<const ColumnDef> columns, std::string_view name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const ColumnDef& c) { return c.name == name; });
}

void add_missing_columns() {
    for (const TableDef& table : kTables) {
        if (table.added.empty()) continue;
        std::vector<std::string> present;
        for (const Row& info : q("PRAGMA table_info(" + std::string(table.name) + ")")) {
            present.push_back(info[1].as_text());
        }
        for (const ColumnDef& column : table.added) {
            if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
            x("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + std::string(column.name) +
              " " + std::string(column.type));
        }
    }
}

// Runs at each open, after the added columns, because the task repair filters on `origin`. It uses
// x() and not update(), which would stamp updated_at.
void repair_interrupted_work() {
    ensure_default_project();
    // The previous run ended while these ran; updated_at stays so the history stays true.
    x("UPDATE tasks SET status=?, progress=0, message=? WHERE status=? AND origin='muse'",
      {task_state::queued, "Chạy tiếp sau khi mở lại app", task_state::running});
    x("UPDATE accounts SET status='unknown' WHERE status='checking'");
}

}  // namespace

std::span<const TableDef> tables() {
    return kTables;
}

// Leaves out the `added` columns, so a new database gets them through the same ALTER TABLE path as
// an old one.
std::string schema_script() {
    std::string sql;
    for (const TableDef& table : kTables) {
        sql += "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (\n";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            sql += "    " + std::string(table.columns[i].name) + " " +
                   std::string(table.columns[i].type);
            sql += i + 1 < table.columns.size() ? ",\n" : "\n";
        }
        sql += ");\n";
    }
    sql += kIndexes;
    return sql;
}

// Names must match exactly, including case, and an unknown table gives false.
bool is_column(std::string_view table, std::string_view column) {
    return std::any_of(kTables.begin(), kTables.end(), [&](const TableDef& t) {
        return t.name == table && (has_column(t.columns, column) || has_column(t.added, column));
    });
}

void open(const std::filesystem::path& file) {
    // First, because script() and x() throw while no store is attached.
    attach(file);
    // Neither pragma takes effect inside a transaction.
    script("PRAGMA journal_mode=WAL");
    // This setting belongs to the connection and is not kept in the file, so it is needed at each
    // open. Without it, deleting a project would leave its tasks behind.
    script("PRAGMA foreign_keys=ON");
    // One commit, so one sync of the disk, for a new database's whole schema and first rows
    // instead of one per statement.
    transaction([] {
        // The calls inside use the writer connection whose lock transaction() already holds; that
        // lock is recursive, so the same thread may take it again.
        script(schema_script());
        add_missing_columns();
        repair_interrupted_work();
    });
}

// Any project counts, whatever its name, so renaming the default one does not bring it back.
void ensure_default_project() {
    if (one("SELECT id FROM projects LIMIT 1")) return;
    x("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)",
      {new_id(), "Mặc định", util::clock::now()});
}

}  // namespace corvane::db
