#pragma once

#include <stdexcept>

namespace corvane {

// An error whose text is a finished message for the user: callers show or log it unchanged.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's input was refused; the local API answers it with status 400 and the text.
class ValidationError : public Error {
public:
    using Error::Error;
};

}  // namespace corvane
