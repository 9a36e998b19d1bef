#pragma once

// The task runs in progress: each run's handle with its account and kind, and the load they
// put on each account. Changes only on the event loop; size() may be read from any thread.

#include "util/async.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::worker {

// "image" for images; "video" and "remix" share the video count.
enum class KindGroup { image = 0, video = 1 };
KindGroup kind_group(std::string_view kind);

class ActiveRuns {
public:
    // The account and kind of a run.
    using Meta = std::pair<std::string, std::string>;

    void enter(const std::string& task_id, const std::string& account_id, const std::string& kind,
               util::TaskHandle run);
    void leave(const std::string& task_id);

    // Active runs of the account in the kind group of `kind`.
    int load(std::string_view kind, const std::string& account_id) const;
    // The number of accounts with a run, and whether `account_id` is one of them.
    std::size_t accounts() const { return load_.size(); }
    bool has_account(const std::string& account_id) const { return load_.contains(account_id); }

    bool contains(const std::string& task_id) const { return runs_.contains(task_id); }
    bool empty() const { return runs_.empty(); }
    // The number of runs. Any thread.
    std::size_t size() const { return size_.load(); }
    // The account and kind of every run, by task id.
    const std::map<std::string, Meta>& meta() const { return meta_; }

    // Asks the run of `task_id` to stop; false when there is none.
    bool cancel(const std::string& task_id) const;
    // Asks every run to stop; gives how many were asked.
    std::size_t cancel_all() const;
    // Asks the runs on `account_id` to stop; gives them, to wait for.
    std::vector<util::TaskHandle> cancel_account(const std::string& account_id) const;

private:
    std::map<std::string, util::TaskHandle> runs_;
    std::map<std::string, Meta> meta_;
    // Runs per account and kind group, kept with meta_.
    std::map<std::string, std::array<int, 2>> load_;
    std::atomic<std::size_t> size_{0};
};

}  // namespace corvane::worker
