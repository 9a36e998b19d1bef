#pragma once

#include "updater/manifest.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::updater {

// The update's progress as the interface shows it.
struct UpdateState {
    std::string state = "idle";  // "idle", "checking", "downloading", "ready" or "error"
    int progress = 0;            // percent
    std::string message;
    std::optional<UpdateManifest> latest;  // the newer manifest the last check found
    double checked_at = 0;

    boost::json::object to_json() const;
};

// UpdateState shared between threads: every change, of one key or several, is made in one
// step, so a reader sees all of it or none of it.
class StateRecord {
public:
    UpdateState get() const;
    void update(const std::function<void(UpdateState&)>& change);

private:
    mutable std::mutex mutex_;
    UpdateState state_;
};

// What a version check answers.
struct UpdateCheckResult {
    bool available = false;
    std::string current;
    // Packaged program only:
    std::string version;
    std::string notes;
    std::uint64_t size = 0;
    // A run from source, which never updates itself.
    bool dev = false;

    boost::json::object to_json() const;
};

}  // namespace corvane::updater
