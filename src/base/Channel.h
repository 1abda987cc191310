#pragma once
// Channel<T>: an unbounded first-in first-out queue with any number of writers and one reader, the
// hand-over to a thread that serves a queue (the log writers).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace grumvale {

// Writers never block; the reader waits while the channel is empty.
template <typename T>
class Channel {
public:
    // Notifies under the lock: a reader may destroy the channel as soon as it has the item.
    void write(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        ready_.notify_one();
    }

    // Waits while the channel is empty.
    T read() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Waits while the channel is empty, then takes everything in it at once, in order, into `into`
    // (which must be empty; the channel keeps its storage for the next items).
    void read_all(std::deque<T>& into) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        items_.swap(into);
    }

    // Number of items waiting; for tests and draining at shutdown.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

}  // namespace grumvale
