#pragma once

// The in-memory records of background jobs that the page follows by id. Ids come from the
// clock in whole milliseconds, written in lowercase hexadecimal; a start within a millisecond
// that is already taken moves on by 1 ms until the id is free, so no record ever takes
// another's place. Belongs to the event loop: no lock.

#include "util/clock.hpp"
#include "util/ids.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::util {

template <class Record>
class JobRegistry {
public:
    // Stores `record` under the id of `now_ms` (or the next free millisecond) as the most
    // recently started job.
    std::string add(std::int64_t now_ms, std::shared_ptr<Record> record) {
        std::int64_t ms = now_ms;
        while (find(job_id(ms)))
            ++ms;
        std::string id = job_id(ms);
        jobs_.emplace_back(id, std::move(record));
        return id;
    }

    // add() at the clock's current millisecond.
    std::string add_now(std::shared_ptr<Record> record) {
        return add(static_cast<std::int64_t>(std::floor(clock::now() * 1000)), std::move(record));
    }

    std::shared_ptr<Record> find(const std::string& id) const {
        const auto at = std::find_if(jobs_.begin(), jobs_.end(),
                                     [&](const auto& job) { return job.first == id; });
        return at == jobs_.end() ? nullptr : at->second;
    }

    // The most recently started job, whatever the clock said; none before the first.
    std::shared_ptr<Record> current() const {
        return jobs_.empty() ? nullptr : jobs_.back().second;
    }

    // Removes the finished jobs but the `keep` most recently started; running ones stay.
    template <class Finished>
    void prune(std::size_t keep, Finished finished) {
        std::size_t ended = 0;
        for (const auto& job : jobs_)
            ended += finished(*job.second) ? 1 : 0;
        std::vector<std::pair<std::string, std::shared_ptr<Record>>> kept;
        for (auto& job : jobs_) {
            if (ended > keep && finished(*job.second)) {
                --ended;
                continue;
            }
            kept.push_back(std::move(job));
        }
        jobs_ = std::move(kept);
    }

    std::size_t size() const { return jobs_.size(); }

private:
    std::vector<std::pair<std::string, std::shared_ptr<Record>>> jobs_;  // in start order
};

}  // namespace corvane::util
