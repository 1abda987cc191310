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
    // Notifies under the lock: a reader may destroy the channel as soon as it has the item. While the
    // channel is held, the reader is not woken (unless the items pile up past kMaxHeldItems).
    void write(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        if (holders_ == 0 || items_.size() > kMaxHeldItems) ready_.notify_one();
    }

    // While a Hold lives, writes queue their items without waking the reader; the last one to end
    // wakes it once for all of them. A page holds the log channel while it is made, so its many lines
    // cost the writer one wake-up, not one each.
    class Hold {
    public:
        explicit Hold(Channel& channel) : channel_(channel) {
            std::lock_guard lock(channel_.mutex_);
            ++channel_.holders_;
        }
        ~Hold() {
            std::lock_guard lock(channel_.mutex_);
            if (--channel_.holders_ == 0 && !channel_.items_.empty()) channel_.ready_.notify_one();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Channel& channel_;
    };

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
    // Held items past which the reader is woken all the same: a long hold must not pile up memory.
    static constexpr std::size_t kMaxHeldItems = 4096;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::size_t holders_ = 0;
};

}  // namespace grumvale
