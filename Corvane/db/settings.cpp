/*
 * Lays the rows of the settings table over the built-in defaults. Defaults are never written to
 * the table here, so a changed default takes effect wherever that key was not set.
 */
#include "db/settings.hpp"

#include "db/store.hpp"

#include <algorithm>

namespace corvane::db {

std::string get_setting(std::string_view key) {
    if (auto row = one("SELECT value FROM settings WHERE key=?", {key})) {
        return row->text("value");
    }
    for (const auto& d : DEFAULTS) {
        if (d.key == key) return std::string(d.value);
    }
    return "";
}

void set_setting(std::string_view key, const Value& value) {
    x("INSERT INTO settings(key,value) VALUES(?,?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {key, value.to_text()});
}

std::vector<std::pair<std::string, std::string>> all_settings() {
    std::vector<std::pair<std::string, std::string>> out;
    // The defaults go in first to fix the order, and a stored row then replaces its value in
    // place.
    for (const auto& d : DEFAULTS)
        out.emplace_back(d.key, d.value);
    for (const Row& row : q("SELECT key, value FROM settings")) {
        const std::string& key = row.text("key");
        auto known = std::find_if(out.begin(), out.end(),
                                  [&](const auto& entry) { return entry.first == key; });
        if (known != out.end()) {
            known->second = row.text("value");
        } else {
            // Keys without a default follow in whatever order the query returns them, as it has no
            // ORDER BY.
            out.emplace_back(key, row.text("value"));
        }
    }
    return out;
}

}  // namespace corvane::db
