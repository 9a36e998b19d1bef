#pragma once

// Typed request records. A record is a plain struct described once with
// BOOST_DESCRIBE_STRUCT; one generic reader fills it from a JSON body or a query string:
//   - a `Required<T>` field must be present (and, unless T is optional, not null);
//   - any other field keeps its default when absent;
//   - a `std::optional<T>` field takes null (and absence) as none;
//   - members the record does not declare are ignored.
// Field types: std::string, std::int64_t, double (any JSON number), bool,
// std::vector<std::string>, boost::json::array (a list of any values), boost::json::object, a
// list of described records (std::vector<Record>, each read as a body is) and std::optional of
// those; a record's public bases count as its own members. A request that does not fit is
// refused with RequestInvalid, which the server answers 422.

#include "api/http/request.hpp"
#include "util/required.hpp"

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::api {

using util::Required;

// A request that does not fit its route. `errors` is the 422 answer's `detail`: entries
// {"loc": ["body", "field", index...], "msg": text, "type": kind}.
class RequestInvalid : public std::runtime_error {
public:
    explicit RequestInvalid(boost::json::array errors);
    const boost::json::array& errors() const { return errors_; }

private:
    boost::json::array errors_;
};

// Collects the field errors of one request.
class FieldErrors {
public:
    void add(boost::json::array loc, std::string_view type);
    bool empty() const { return errors_.empty(); }
    // Throws RequestInvalid when any error was collected.
    void raise_if_any();

private:
    boost::json::array errors_;
};

namespace records_detail {

// One value from JSON; false (with an error added at `loc`) when it does not fit.
bool read_json(const boost::json::value& v, std::string& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_json(const boost::json::value& v, std::int64_t& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_json(const boost::json::value& v, double& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_json(const boost::json::value& v, bool& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_json(const boost::json::value& v, std::vector<std::string>& out,
               const boost::json::array& loc, FieldErrors& errors);
bool read_json(const boost::json::value& v, boost::json::array& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_json(const boost::json::value& v, boost::json::object& out, const boost::json::array& loc,
               FieldErrors& errors);

// `loc` with one more entry, a list index.
boost::json::array with_index(const boost::json::array& loc, std::size_t index);
void add_missing(FieldErrors& errors, boost::json::array loc);
// Adds an error of `type` at `loc`; false.
bool type_error(FieldErrors& errors, boost::json::array loc, std::string_view type);

template <class Record>
void read_fields(Record& record, const boost::json::object& object, const boost::json::array& loc,
                 FieldErrors& errors);

template <class T>
requires boost::describe::has_describe_members<T>::value bool read_json(
    const boost::json::value& v, std::vector<T>& out, const boost::json::array& loc,
    FieldErrors& errors) {
    if (!v.is_array()) return type_error(errors, loc, "list_type");
    out.clear();
    bool fits = true;
    const auto& items = v.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto item_loc = with_index(loc, i);
        if (!items[i].is_object()) {
            fits = type_error(errors, std::move(item_loc), "model_type");
            continue;
        }
        T item{};
        read_fields(item, items[i].get_object(), item_loc, errors);
        out.push_back(std::move(item));
    }
    return fits;
}

// One value from a query string's text.
bool read_text(std::string_view text, std::string& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_text(std::string_view text, std::int64_t& out, const boost::json::array& loc,
               FieldErrors& errors);
bool read_text(std::string_view text, bool& out, const boost::json::array& loc,
               FieldErrors& errors);

template <class T>
bool read_json(const boost::json::value& v, std::optional<T>& out, const boost::json::array& loc,
               FieldErrors& errors) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!read_json(v, inner, loc, errors)) return false;
    out = std::move(inner);
    return true;
}

template <class T>
bool read_text(std::string_view text, std::optional<T>& out, const boost::json::array& loc,
               FieldErrors& errors) {
    T inner{};
    if (!read_text(text, inner, loc, errors)) return false;
    out = std::move(inner);
    return true;
}

template <class T>
struct IsRequired : std::false_type {};
template <class T>
struct IsRequired<Required<T>> : std::true_type {};

// The field's own storage: the value inside a Required.
template <class T>
T& storage(T& field) {
    return field;
}
template <class T>
T& storage(Required<T>& field) {
    return field.value;
}

// Calls `read(name, storage, required)` for every described member of `record`.
template <class Record, class Read>
void for_each_field(Record& record, Read&& read) {
    using Members = boost::describe::describe_members<Record, boost::describe::mod_public |
                                                                  boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        auto& field = record.*member.pointer;
        constexpr bool required = IsRequired<std::remove_cvref_t<decltype(field)>>::value;
        read(std::string_view(member.name), storage(field), required);
    });
}

template <class Record>
void read_fields(Record& record, const boost::json::object& object, const boost::json::array& loc,
                 FieldErrors& errors) {
    for_each_field(record, [&](std::string_view name, auto& field, bool required) {
        boost::json::array field_loc = loc;
        field_loc.emplace_back(name);
        if (const auto* found = object.if_contains(name)) {
            read_json(*found, field, field_loc, errors);
        } else if (required) {
            add_missing(errors, std::move(field_loc));
        }
    });
}

// The body as a JSON object; nullopt (with the error added) when it is empty, not JSON or
// not an object.
std::optional<boost::json::object> body_object(const Request& request, FieldErrors& errors);

}  // namespace records_detail

// Reads a record from a JSON object; `where` starts each error's location ("body").
template <class Record>
Record read_record(const boost::json::object& object, std::string_view where, FieldErrors& errors) {
    Record record{};
    records_detail::read_fields(record, object, boost::json::array{where}, errors);
    return record;
}

// The request's JSON body read into `Body`; throws RequestInvalid when it does not fit.
template <class Body>
Body read_body(const Request& request) {
    FieldErrors errors;
    Body body{};
    if (auto object = records_detail::body_object(request, errors)) {
        body = read_record<Body>(*object, "body", errors);
    }
    errors.raise_if_any();
    return body;
}

// The request's query parameters read into `Query`; throws RequestInvalid when they do not
// fit. A parameter given twice counts with its first value.
template <class Query>
Query read_query(const Request& request) {
    FieldErrors errors;
    Query query{};
    records_detail::for_each_field(query, [&](std::string_view name, auto& field, bool required) {
        boost::json::array loc{"query", name};
        if (const auto text = request.query_value(name)) {
            records_detail::read_text(*text, field, loc, errors);
        } else if (required) {
            records_detail::add_missing(errors, std::move(loc));
        }
    });
    errors.raise_if_any();
    return query;
}

}  // namespace corvane::api
