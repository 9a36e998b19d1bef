/*
 * Stores log lines under ascending ids, which serve both as age for trimming and as the reading
 * position a caller hands back to logs_since.
 */
#include "db/activity_log.hpp"

#include "db/store.hpp"
#include "util/clock.hpp"

namespace corvane::db {

void log(std::string_view text) {
    x("INSERT INTO logs(t, text) VALUES(?, ?)", {util::clock::now(), text});
    // With 5003 as the newest id, ids up to 3 go.
    x("DELETE FROM logs WHERE id <= (SELECT MAX(id) FROM logs) - ?", {kLogKeep});
}

std::vector<LogLine> logs_since(std::int64_t since_id, std::int64_t limit) {
    std::vector<LogLine> lines;
    for (const Row& row :
         q("SELECT id, t, text FROM logs WHERE id > ? ORDER BY id LIMIT ?", {since_id, limit})) {
        lines.push_back({row.integer("id"), row.real("t"), row.text("text")});
    }
    return lines;
}

}  // namespace corvane::db
