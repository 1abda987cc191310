#pragma once
// OneSlot<T>: a box that holds at most one value: a status slot, a Lua instance box, a result that
// one thread fills and another waits for.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Error.h"

namespace grumvale {

// put waits while full, take waits while empty and empties it, read waits while empty and leaves the
// value in place. fill is the put of a box that is filled once (a status slot, a result): it never
// waits.
template <typename T>
class OneSlot {
public:
    OneSlot() = default;
    explicit OneSlot(T value) : value_(std::move(value)) {}

    // Both notify while holding the lock: the waiter that wakes may destroy the box (one on its
    // stack) as soon as it has the value, so nothing may touch the box after the lock is released.
    void put(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !value_.has_value(); });
        value_.emplace(std::move(value));
        changed_.notify_all();
    }

    // InternalError at once when the box is already full: a second fill is a fault of the program,
    // and a put would wait for ever behind a value that no one takes.
    void fill(T value) {
        std::lock_guard lock(mutex_);
        if (value_.has_value()) throw InternalError("a one-slot box that is filled once was filled again");
        value_.emplace(std::move(value));
        changed_.notify_all();
    }

    T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        T value = std::move(*value_);
        value_.reset();
        changed_.notify_all();
        return value;
    }

    T read() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

    // The value if the box is full right now, without waiting.
    std::optional<T> try_read() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<T> value_;
};

}  // namespace grumvale
