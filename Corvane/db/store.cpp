#include "db/store.hpp"

#include "db/reads.hpp"
#include "db/schema.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvane::db {
namespace {

[[noreturn]] void fail(sqlite3* conn, int code) {
    throw SqliteError(code, conn ? sqlite3_errmsg(conn) : sqlite3_errstr(code));
}

// A connection and the statements prepared on it so far: preparing anew was most of the cost
// of a short query.
struct Connection {
    static constexpr std::size_t kCachedStatements = 256;

    sqlite3* conn = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> prepared;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        forget_statements();
        sqlite3_close_v2(conn);
    }

    void open(const std::filesystem::path& file, int flags) {
        const int rc = sqlite3_open_v2(file.c_str(), &conn, flags, nullptr);
        if (rc != SQLITE_OK) fail(conn, rc);
        // Another program holding the file briefly (a backup tool) should not fail a statement.
        sqlite3_busy_timeout(conn, 5000);
    }

    sqlite3_stmt* statement(std::string_view sql) {
        const auto found = prepared.find(std::string(sql));
        if (found != prepared.end()) return found->second;
        sqlite3_stmt* stmt = nullptr;
        const int rc =
            sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) fail(conn, rc);
        if (stmt == nullptr) throw SqliteError(SQLITE_MISUSE, "empty statement");
        // Texts built at run time (updates of varying columns) could grow the cache without
        // end; starting over now and then keeps it small.
        if (prepared.size() >= kCachedStatements) forget_statements();
        prepared.emplace(sql, stmt);
        return stmt;
    }

    void forget_statements() {
        for (auto& [sql, stmt] : prepared)
            sqlite3_finalize(stmt);
        prepared.clear();
    }
};

// The one writing connection and its lock.
struct Store {
    explicit Store(std::filesystem::path file) : file(std::move(file)) {}

    const std::filesystem::path file;
    std::recursive_mutex lock;
    Connection writer;
};

// A prepared statement borrowed from the store for one use, under the store's lock.
class Statement {
public:
    Statement(Connection& connection, std::string_view sql)
        : conn_(connection.conn), stmt_(connection.statement(sql)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    void bind(const Args& args) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt_)) {
            throw SqliteError(SQLITE_RANGE, "Incorrect number of bindings supplied");
        }
        for (int i = 0; i < static_cast<int>(args.size()); ++i)
            bind_one(i + 1, args[i]);
    }

    // True while a result row is ready.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(conn_, rc);
    }

    std::shared_ptr<const std::vector<std::string>> column_names() const {
        auto names = std::make_shared<std::vector<std::string>>();
        const int count = sqlite3_column_count(stmt_);
        for (int i = 0; i < count; ++i)
            names->emplace_back(sqlite3_column_name(stmt_, i));
        return names;
    }

    std::vector<Value> values() const {
        const int count = sqlite3_column_count(stmt_);
        std::vector<Value> out;
        out.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            out.push_back(column(i));
        return out;
    }

private:
    void bind_one(int index, const Value& v) {
        int rc = SQLITE_OK;
        if (v.is_null()) {
            rc = sqlite3_bind_null(stmt_, index);
        } else if (v.is_int()) {
            rc = sqlite3_bind_int64(stmt_, index, v.as_int());
        } else if (v.is_real()) {
            rc = sqlite3_bind_double(stmt_, index, v.as_real());
        } else if (v.is_text()) {
            const auto& s = v.as_text();
            rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
            const auto& b = v.as_blob().bytes;
            rc = sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail(conn_, rc);
    }

    Value column(int i) const {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                return Value(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
            case SQLITE_FLOAT:
                return Value(sqlite3_column_double(stmt_, i));
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                return Value(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
                return Value(Blob{std::vector<unsigned char>(data, data + size)});
            }
            default:
                return Value();
        }
    }

    sqlite3* conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

std::recursive_mutex g_store_guard;  // guards only which store is attached
std::shared_ptr<Store> g_store;

std::shared_ptr<Store> current() {
    std::lock_guard guard(g_store_guard);
    if (!g_store) throw std::logic_error("the database is used before it was opened");
    return g_store;
}

void exec(sqlite3* conn, std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

// The database holds every prompt and account name: the file is its owner's alone, made so
// when it is new and tightened when an earlier version left it open to all. SQLite gives its
// journal files the database's mode; those a crash left behind are tightened too.
void make_private(const std::filesystem::path& file) {
    // A file that cannot be opened here is SQLite's to report.
    if (!util::files::make_private_file(file)) return;
    for (const char* journal : {"-wal", "-shm", "-journal"}) {
        std::error_code missing;  // only those that are there
        std::filesystem::permissions(
            file.string() + journal,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, missing);
    }
}

// Runs `work` between `begin` and COMMIT under the store's lock; on an error ROLLBACK, and
// the error goes on.
void within(Store& store, const char* begin, const std::function<void()>& work) {
    std::lock_guard lock(store.lock);
    exec(store.writer.conn, begin);
    try {
        work();
        exec(store.writer.conn, "COMMIT");
    } catch (...) {
        sqlite3_exec(store.writer.conn, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void each_row(Connection& connection, std::string_view sql, const Args& args,
              const std::function<void(Row)>& visit) {
    Statement stmt(connection, sql);
    stmt.bind(args);
    std::shared_ptr<const std::vector<std::string>> names;
    while (stmt.step()) {
        if (!names) names = stmt.column_names();
        visit(Row(names, stmt.values()));
    }
}

std::vector<Row> rows_of(Connection& connection, std::string_view sql, const Args& args) {
    std::vector<Row> rows;
    each_row(connection, sql, args, [&rows](Row row) { rows.push_back(std::move(row)); });
    return rows;
}

// A thread's read-only connection to the attached store's file, and the results read_kept
// holds, each with the data version it was read at.
struct Reader {
    std::weak_ptr<Store> of;
    Connection connection;
    std::unordered_map<std::string, std::pair<std::optional<std::int64_t>, std::vector<Row>>> kept;
};

thread_local std::unique_ptr<Reader> t_reader;

// The calling thread's reader of `store`, opened on first use and again after a new attach.
Reader& reader_of(const std::shared_ptr<Store>& store) {
    if (!t_reader || t_reader->of.lock() != store) {
        t_reader.reset();
        auto reader = std::make_unique<Reader>();
        reader->connection.open(store->file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        reader->of = store;
        t_reader = std::move(reader);
    }
    return *t_reader;
}

// Changes whenever another connection has committed since the last call on this one.
std::int64_t data_version(Connection& connection) {
    return rows_of(connection, "PRAGMA data_version", {}).front()[0].as_int();
}

}  // namespace

void attach(const std::filesystem::path& file) {
    make_private(file);
    auto store = std::make_shared<Store>(file);
    store->writer.open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    // The dispatcher reads the whole queue every second; a page cache of 32 MiB keeps a queue
    // of many thousand tasks in memory instead of re-reading its pages from the file.
    exec(store->writer.conn, "PRAGMA cache_size=-32768");
    std::lock_guard guard(g_store_guard);
    g_store = std::move(store);
}

void detach() {
    std::lock_guard guard(g_store_guard);
    g_store.reset();
}

std::string new_id() {
    return util::uuid_hex().substr(0, 12);
}

std::vector<Row> q(std::string_view sql, const Args& args) {
    auto store = current();
    std::lock_guard lock(store->lock);
    return rows_of(store->writer, sql, args);
}

std::optional<Row> one(std::string_view sql, const Args& args) {
    auto rows = q(sql, args);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Row> read(std::string_view sql, const Args& args) {
    return rows_of(reader_of(current()).connection, sql, args);
}

void read_each(std::string_view sql, const Args& args, const std::function<void(Row)>& visit) {
    each_row(reader_of(current()).connection, sql, args, visit);
}

std::vector<Row> read_kept(std::string_view sql) {
    Reader& reader = reader_of(current());
    // Taken before the rows: a commit in between leaves newer rows under an older version,
    // which the next call reads again.
    const std::int64_t version = data_version(reader.connection);
    auto& [kept_version, rows] = reader.kept[std::string(sql)];
    if (kept_version != version) {
        rows = rows_of(reader.connection, sql, {});
        kept_version = version;
    }
    return rows;
}

std::int64_t x(std::string_view sql, const Args& args) {
    auto store = current();
    std::lock_guard lock(store->lock);
    Statement stmt(store->writer, sql);
    stmt.bind(args);
    const auto before = sqlite3_total_changes64(store->writer.conn);
    while (stmt.step()) {
    }
    // Rows of this statement itself; rows removed by a cascade do not count.
    if (sqlite3_total_changes64(store->writer.conn) == before) return 0;
    return sqlite3_changes64(store->writer.conn);
}

void many(std::string_view sql, const std::vector<Args>& rows) {
    auto store = current();
    within(*store, "BEGIN", [&] {
        Statement stmt(store->writer, sql);
        for (const auto& args : rows) {
            stmt.bind(args);
            while (stmt.step()) {
            }
        }
    });
}

void script(std::string_view sql) {
    auto store = current();
    std::lock_guard lock(store->lock);
    exec(store->writer.conn, sql);
}

void transaction(const std::function<void()>& work) {
    auto store = current();
    within(*store, "BEGIN IMMEDIATE", work);
}

std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ",?";
    return out;
}

void update(std::string_view table, std::string_view id_, Fields fields) {
    if (fields.empty()) return;
    for (const auto& [name, value] : fields) {
        if (!is_column(table, name)) {
            throw std::invalid_argument("no column " + name + " in table " + std::string(table));
        }
    }
    if (table == "tasks") {
        const double now = util::clock::now();
        auto stamp = std::find_if(fields.begin(), fields.end(),
                                  [](const auto& field) { return field.first == "updated_at"; });
        if (stamp != fields.end()) {
            stamp->second = now;
        } else {
            fields.emplace_back("updated_at", now);
        }
    }
    std::string sql = "UPDATE " + std::string(table) + " SET ";
    Args args;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += fields[i].first + "=?";
        args.push_back(std::move(fields[i].second));
    }
    sql += " WHERE id=?";
    args.emplace_back(id_);
    x(sql, args);
}

}  // namespace corvane::db
