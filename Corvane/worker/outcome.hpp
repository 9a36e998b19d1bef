#pragma once

// How the runner reads the failures of the steps it awaits.

#include <exception>
#include <string>

namespace corvane::worker {

// The text a failure is shown with: the error's own text (its type's name when that is
// empty) for the errors of Muse, the browser, time limits, files and the database; the
// type's name, ": " and the text for any other.
std::string failure_text(std::exception_ptr failure);

// The failure is the given type of error.
template <class E>
bool is_a(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::worker
