/*
 * Reports unusable JSON input as a ValidationError that starts with its location.
 */
#include "model.hpp"

#include "util/errors.hpp"

namespace corvane::musesim::detail {

void refuse(const std::string& where, const std::string& why) {
    throw ValidationError(where + ": " + why);
}

}  // namespace corvane::musesim::detail
