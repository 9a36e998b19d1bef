#pragma once

// Reads beside the store's one writer. Each thread reads through a read-only connection of
// its own, so a read never waits for the store's lock (the runner's writes, a long
// transaction) and never holds it up. A read sees what was committed when it began (the
// write-ahead log keeps that): never a transaction still open, not even the calling
// thread's own inside transaction(), where q() is the one to use.

#include "db/value.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace corvane::db {

std::vector<Row> read(std::string_view sql, const Args& args = {});

// read(sql, args) one row at a time, for results too large to hold whole. `visit` must not
// read through this thread's connection itself.
void read_each(std::string_view sql, const Args& args, const std::function<void(Row)>& visit);

// read(sql) of a statement without parameters, answered with the calling thread's last
// result of it for as long as nothing has been committed to the database since: for the few
// fixed statements that are asked often and whose answer changes seldom (the status counts).
std::vector<Row> read_kept(std::string_view sql);

}  // namespace corvane::db
