#include "db/value.hpp"

#include "util/json_text.hpp"

#include <stdexcept>

namespace corvane::db {

double Value::as_real() const {
    if (is_int()) return static_cast<double>(as_int());
    return std::get<double>(v_);
}

std::string Value::to_text() const {
    if (is_text()) return as_text();
    if (is_int()) return std::to_string(as_int());
    if (is_real()) return util::python_float(std::get<double>(v_));
    if (is_null()) return "";
    const auto& bytes = as_blob().bytes;
    return std::string(bytes.begin(), bytes.end());
}

boost::json::value Value::to_json() const {
    if (is_int()) return as_int();
    if (is_real()) return std::get<double>(v_);
    if (is_text()) return boost::json::string(as_text());
    return nullptr;
}

const Value* Row::find(std::string_view column) const {
    if (!names_) return nullptr;
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) return &values_[i];
    }
    return nullptr;
}

const Value& Row::at(std::string_view column) const {
    if (const Value* v = find(column)) return *v;
    throw std::out_of_range("row has no column " + std::string(column));
}

std::optional<std::string> Row::opt_text(std::string_view column) const {
    const Value& v = at(column);
    if (v.is_null()) return std::nullopt;
    return v.as_text();
}

std::optional<std::int64_t> Row::opt_integer(std::string_view column) const {
    const Value& v = at(column);
    if (v.is_null()) return std::nullopt;
    return v.as_int();
}

std::optional<double> Row::opt_real(std::string_view column) const {
    const Value& v = at(column);
    if (v.is_null()) return std::nullopt;
    return v.as_real();
}

boost::json::object Row::to_json() const {
    boost::json::object out;
    for (std::size_t i = 0; i < size(); ++i)
        out[name(i)] = values_[i].to_json();
    return out;
}

}  // namespace corvane::db
