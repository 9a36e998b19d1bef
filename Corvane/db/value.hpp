#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::db {

struct Blob {
    std::vector<unsigned char> bytes;
    bool operator==(const Blob&) const = default;
};

// One SQLite value: NULL, integer, real, text or blob.
class Value {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
    Value(int v) : v_(std::int64_t{v}) {}
    Value(long v) : v_(std::int64_t{v}) {}
    Value(long long v) : v_(std::int64_t{v}) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }

    // Typed reads; a value of another type throws std::bad_variant_access. as_real also
    // takes an integer, as SQLite's REAL affinity may store one.
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const;
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const Blob& as_blob() const { return std::get<Blob>(v_); }

    // The value's text form: a text unchanged, a number in decimal.
    std::string to_text() const;

    // NULL, number or text as JSON; a blob as null.
    boost::json::value to_json() const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

// One result row: the columns in the order of the statement's result, each with its value.
// A detached copy; changing it changes nothing stored.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::string& name(std::size_t i) const { return (*names_)[i]; }
    const Value& operator[](std::size_t i) const { return values_.at(i); }

    bool has(std::string_view column) const { return find(column) != nullptr; }
    // Throws std::out_of_range for a column the row does not have.
    const Value& at(std::string_view column) const;
    const Value* find(std::string_view column) const;

    // Shorthands for at(column).as_...(); opt_* give nullopt for NULL.
    const std::string& text(std::string_view column) const { return at(column).as_text(); }
    std::int64_t integer(std::string_view column) const { return at(column).as_int(); }
    double real(std::string_view column) const { return at(column).as_real(); }
    std::optional<std::string> opt_text(std::string_view column) const;
    // The text, or "" for NULL.
    std::string text_or_empty(std::string_view column) const {
        return opt_text(column).value_or("");
    }
    std::optional<std::int64_t> opt_integer(std::string_view column) const;
    std::optional<double> opt_real(std::string_view column) const;

    boost::json::object to_json() const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

using Args = std::vector<Value>;

}  // namespace corvane::db
