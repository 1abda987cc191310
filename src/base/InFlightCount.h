#pragma once
// InFlightCount: how many pieces of work have begun and not ended yet, and a bounded wait until none
// has; what a clean shutdown waits for before it lets the process end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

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
    void wait_for_none() {
        std::unique_lock lock(mutex_);
        none_.wait(lock, [this] { return count_ == 0; });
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

    // One piece of work counted for as long as its holder keeps it; it may end on another thread, and
    // keeps the count alive till then.
    class Held {
    public:
        explicit Held(std::shared_ptr<InFlightCount> count) : count_(std::move(count)) { count_->begin(); }
        ~Held() { count_->end(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        std::shared_ptr<InFlightCount> count_;
    };

private:
    std::mutex mutex_;
    std::condition_variable none_;
    std::size_t count_ = 0;
};

}  // namespace grumvale
