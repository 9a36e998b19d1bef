/*
 * Builds JSON answers and translates escaped exceptions into them. Both kinds end in json_reply,
 * which sets the status, the content type and the compact body. _err rethrows the stored exception
 * to sort it by type, and only errors outside the three refusal types are logged and answered 500.
 * The HttpError constructors keep a detail as a JSON value, so text and objects take the same path
 * out.
 */
#include "api/http/replies.hpp"

#include "api/http/records.hpp"
#include "util/diagnostic_log.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/core/demangle.hpp>
#include <boost/json/serialize.hpp>

#include <typeinfo>

namespace corvane::api {
namespace json = boost::json;

Response json_reply(const json::value& body, int status) {
    Response response;
    response.status = status;
    response.set_header("Content-Type", "application/json");
    response.body = util::json_text(body, util::kJsonCompact);
    return response;
}

json::object ok(std::initializer_list<std::pair<std::string_view, json::value>> fields) {
    json::object body;
    // Set before the loop because a JSON object keeps insertion order. A field also named "ok"
    // would overwrite this value in its place.
    body["ok"] = true;
    for (const auto& [name, value] : fields)
        body[name] = value;
    return body;
}

std::string reason_phrase(int status) {
    const auto phrase =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::string(phrase);
}

HttpError::HttpError(int status) : HttpError(status, reason_phrase(status)) {}

// `detail` is read twice, for what() and for the JSON value, so it is not moved.
HttpError::HttpError(int status, std::string detail)
    : std::runtime_error(detail), status_(status), detail_(json::string(detail)) {}

// An object has no plain text, so what() carries the reason phrase instead.
HttpError::HttpError(int status, json::object detail)
    : std::runtime_error(reason_phrase(status)), status_(status), detail_(std::move(detail)) {}

std::string detail_text(const HttpError& refusal) {
    const json::value& detail = refusal.detail();
    // A string is returned as it is, since serializing it would add quotes and escapes.
    return detail.is_string() ? std::string(detail.get_string()) : json::serialize(detail);
}

namespace {

Response detail_reply(int status, json::value detail) {
    json::object body;
    body["detail"] = std::move(detail);
    return json_reply(body, status);
}

}  // namespace

Response _err(std::string_view method, std::string_view target, std::exception_ptr error) {
    try {
        // Rethrowing recovers the type that exception_ptr hides. The pointer must not be null.
        // Handlers are tried from the top, so the std::exception one has to stay below the
        // refusals, which it would otherwise catch.
        std::rethrow_exception(error);
    } catch (const HttpError& refusal) {
        return detail_reply(refusal.status(), refusal.detail());
    } catch (const RequestInvalid& invalid) {
        return detail_reply(422, invalid.errors());
    } catch (const ValidationError& refusal) {
        // A structured detail wins over the message text when the error has one.
        if (const auto* record = refusal.detail()) return detail_reply(400, *record);
        return detail_reply(400, json::string(refusal.what()));
    } catch (const std::exception& failure) {
        // typeid on the reference gives the thrown type, not std::exception, so the log names the
        // actual class.
        util::diag::logger("api")->error("{} {}: {}: {}", method, target,
                                         boost::core::demangle(typeid(failure).name()),
                                         failure.what());
        json::object body;
        body["ok"] = false;
        body["detail"] = failure.what();
        return json_reply(body, 500);
    } catch (...) {
        util::diag::logger("api")->error("{} {}: an error that is no exception", method, target);
        json::object body;
        body["ok"] = false;
        // There is no message to read from such an error, but the body keeps the same two keys as
        // above.
        body["detail"] = "";
        return json_reply(body, 500);
    }
}

}  // namespace corvane::api
