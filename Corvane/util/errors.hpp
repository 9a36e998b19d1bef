#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace corvane {

// An error whose text is a finished message for the user: callers show or log it unchanged.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's input was refused; the local API answers it with status 400 and the text, or
// with the record given as its detail.
class ValidationError : public Error {
public:
    using Error::Error;
    ValidationError(const std::string& message, boost::json::object detail)
        : Error(message), detail_(std::make_shared<const boost::json::object>(std::move(detail))) {}

    // The record the answer carries instead of the text, or null.
    const boost::json::object* detail() const { return detail_.get(); }

private:
    std::shared_ptr<const boost::json::object> detail_;
};

}  // namespace corvane
