#pragma once
// InFlightCount: how many pieces of work have begun and not ended yet, and a bounded wait until none
// has; what a clean shutdown waits for before it lets the process end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace grumvale {

class InFlightCount {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) none_.notify_all();
    }
    // False when some were still in flight at the bound.
    bool wait_for_none(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return none_.wait_for(lock, bound, [this] { return count_ == 0; });
    }

    // Counts one piece of work for as long as it lives.
    class Scope {
    public:
        explicit Scope(InFlightCount& count) : count_(count) { count_.begin(); }
        ~Scope() { count_.end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        InFlightCount& count_;
    };

private:
    std::mutex mutex_;
    std::condition_variable none_;
    std::size_t count_ = 0;
};

}  // namespace grumvale
