#pragma once

#include <exception>
#include <string>

namespace corvane::engine::muse {

// The text of a caught error; empty for one that is no std::exception.
inline std::string error_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "";
    }
}

}  // namespace corvane::engine::muse
