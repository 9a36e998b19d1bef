#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane::db {

struct ColumnDef {
    std::string_view name;
    std::string_view type;  // the text that follows the name in CREATE TABLE or ADD COLUMN
};

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;  // created with the table
    std::span<const ColumnDef> added;    // added later by the migration, in this order
};

// Every table of the database, in creation order.
std::span<const TableDef> tables();

// The schema script: every table and index, each created only when missing.
std::string schema_script();

// Whether `column` is a column of `table` in the schema (migrated columns included).
bool is_column(std::string_view table, std::string_view column);

// Opens the process's store on `file` and brings it to the current schema: write-ahead
// logging, foreign keys, then in one transaction missing tables and columns and the start-up
// repairs. Errors are not caught; the pragmas stay set, the transaction leaves nothing.
void open(const std::filesystem::path& file);

// Creates the project "Mặc định" when there is no project.
void ensure_default_project();

}  // namespace corvane::db
