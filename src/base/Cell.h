#pragma once
// Cell<T>: the mutable cells of the context records, shared by every copy of a context.
#include <mutex>
#include <utility>

namespace grumvale {

// One whole value, read and replaced atomically.
template <typename T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Atomic read-modify-write: replaces the value by f(value) and returns the new value. f works on
    // a copy, so a failing f leaves the cell as it was.
    template <typename F>
    T modify(F&& f) {
        std::lock_guard lock(mutex_);
        value_ = f(T(value_));
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace grumvale
