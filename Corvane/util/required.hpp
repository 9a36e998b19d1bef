#pragma once

// A field of a request record that must be present: the local API's record reader refuses a
// request without it. Plain data, so any module may describe its request records with it.

namespace corvane::util {

template <class T>
struct Required {
    T value{};
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
};

}  // namespace corvane::util
