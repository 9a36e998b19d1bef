#pragma once

// The program's one SQLite connection and the small functions through which every part of
// the program reads and writes it. Each statement runs under one re-entrant lock, so any
// thread may call these.

#include "db/value.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::db {

// An error reported by SQLite (a wrong statement, a constraint, a busy or damaged file).
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Opens the connection to `file` (created when missing) and makes it the process's store;
// a store opened earlier is closed. open() in schema.hpp does this and then prepares the
// database; only it and tests call this directly.
void attach(const std::filesystem::path& file);
// Closes the store; the functions below then throw until the next attach.
void detach();

// The first 12 hexadecimal digits (lower case) of a new random UUID.
std::string new_id();

std::vector<Row> q(std::string_view sql, const Args& args = {});
std::optional<Row> one(std::string_view sql, const Args& args = {});
// Runs one statement; the number of rows it inserted, changed or deleted.
std::int64_t x(std::string_view sql, const Args& args = {});
// Runs a statement once per parameter list, all in one transaction: all or nothing.
void many(std::string_view sql, const std::vector<Args>& rows);
// Runs a script of several statements (no parameters).
void script(std::string_view sql);

// Runs `work` in one immediate transaction under the store's lock, so the statements it runs
// (through the functions above) see no other thread's writes in between, and commit together;
// when `work` throws, none of them stays and the error goes on. `work` must not call many(),
// which opens a transaction of its own.
void transaction(const std::function<void()>& work);

// "?,?,?": one placeholder per value of an IN (...) list.
std::string marks(std::size_t n);

using Fields = std::vector<std::pair<std::string, Value>>;

// Sets the named columns of the row `id_` of `table`. A row of "tasks" also gets
// `updated_at` stamped. Table and column names must belong to the schema; any other name
// throws std::invalid_argument before anything runs. No fields: nothing runs.
void update(std::string_view table, std::string_view id_, Fields fields);

}  // namespace corvane::db
