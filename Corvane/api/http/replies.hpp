#pragma once

// The bodies the local API answers with: success records, refusals and the catch-all error.

#include "api/http/request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::api {

// A JSON answer, written compactly with non-ASCII kept.
Response json_reply(const boost::json::value& body, int status = 200);

// OkReply: `ok` true first, then the given fields in the given order.
boost::json::object ok(
    std::initializer_list<std::pair<std::string_view, boost::json::value>> fields = {});

// A handler's refusal: its status with {"detail": ...}. Without a detail the status's
// standard reason phrase stands in ("Not Found").
class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status);
    HttpError(int status, std::string detail);
    HttpError(int status, boost::json::object detail);

    int status() const { return status_; }
    const boost::json::value& detail() const { return detail_; }

private:
    int status_;
    boost::json::value detail_;
};

// A refusal's detail as a text: the text itself, else its JSON.
std::string detail_text(const HttpError& refusal);

// The standard reason phrase of a status ("Not Found" for 404).
std::string reason_phrase(int status);

// The answer to an error a handler let escape: a refusal keeps its status and {"detail"};
// a request that does not fit keeps its 422; anything else is 500 {"ok": false, "detail"}
// and goes to the diagnostic log with the request's method and path.
Response _err(std::string_view method, std::string_view target, std::exception_ptr error);

}  // namespace corvane::api
