#pragma once

#include "util/errors.hpp"

namespace corvane::util {

// An awaited reply or operation did not come within its time limit. Kept apart from the
// errors a peer reports (such as a DevTools error reply), so callers can tell the two apart.
class TimeoutError : public Error {
public:
    TimeoutError() : Error("Quá thời gian chờ") {}
};

}  // namespace corvane::util
