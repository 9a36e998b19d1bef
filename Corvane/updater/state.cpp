/*
 * Guards the update state with a mutex and turns it and the check result into JSON objects.
 */
#include "updater/state.hpp"

namespace corvane::updater {

boost::json::object UpdateState::to_json() const {
    boost::json::object out;
    out["state"] = state;
    out["progress"] = progress;
    out["message"] = message;
    // The whole manifest as served, or null while none is known.
    out["latest"] = latest ? boost::json::value(latest->raw) : boost::json::value(nullptr);
    out["checked_at"] = checked_at;
    return out;
}

UpdateState StateRecord::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// `change` runs with the lock held, so calling get() or update() on this record inside it would
// deadlock.
void StateRecord::update(const std::function<void(UpdateState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

boost::json::object UpdateCheckResult::to_json() const {
    boost::json::object out;
    out["available"] = available;
    out["current"] = current;
    if (dev) {
        out["dev"] = true;
        return out;
    }
    out["version"] = version;
    out["notes"] = notes;
    out["size"] = size;
    return out;
}

}  // namespace corvane::updater
