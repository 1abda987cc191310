// The worker pool behind fork_labelled: threads are made only when no idle one can take an action,
// and kept (up to a bound) for the next one. Making a thread per action cost more than most actions.
#include "base/WorkerPool.h"

#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/NoDestructor.h"

namespace grumvale {

namespace {

class WorkerPool {
public:
    void run(std::unique_ptr<PooledTask> task) {
        std::shared_ptr<Idle> worker;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // Handed straight to one worker, which alone waits on its own condition.
                worker = std::move(idle_.back());
                idle_.pop_back();
                worker->task = std::move(task);
            } else {
                ++alive_;
            }
        }
        if (worker) {
            // Woken after the lock is let go, or it would wake only to wait for the lock; shared, so
            // the semaphore outlives a worker that takes its task and ends meanwhile.
            worker->wake.release();
            return;
        }
        try {
            std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
        } catch (...) {
            std::lock_guard lock(mutex_);
            --alive_;
            throw;
        }
    }

    PoolCounts counts() const {
        std::lock_guard lock(mutex_);
        return {alive_, idle_.size()};
    }

private:
    // A parked worker: what wakes it and the task handed to it. A semaphore, not a condition on the
    // pool's lock: a worker woken through a condition takes the lock again, and letting it go then
    // costs a system call on every hand-off.
    struct Idle {
        std::binary_semaphore wake{0};
        std::unique_ptr<PooledTask> task;  // set under the pool's lock, read after the wake
    };

    void work(std::unique_ptr<PooledTask> task) {
        const auto self = std::make_shared<Idle>();
        while (true) {
            task->run();
            task.reset();
            {
                std::lock_guard lock(mutex_);
                if (idle_.size() >= kMaxIdleWorkers) {
                    --alive_;
                    return;
                }
                // Last in, first out: the worker parked last is the likeliest to have a warm stack.
                idle_.push_back(self);
            }
            // Released once, by the run that took this worker off the idle list and gave it a task.
            self->wake.acquire();
            task = std::move(self->task);
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Idle>> idle_;
    std::size_t alive_ = 0;
};

// Detached workers use it until the process ends.
WorkerPool& pool() {
    static NoDestructor<WorkerPool> instance;
    return *instance;
}

}  // namespace

void run_pooled(std::unique_ptr<PooledTask> task) { pool().run(std::move(task)); }

PoolCounts pool_counts() { return pool().counts(); }

namespace {

NoDestructor<std::mutex> refusal_mutex;
NoDestructor<std::function<bool(std::string_view)>> refusal;

}  // namespace

void refuse_thread_starts_for_tests(std::function<bool(std::string_view label)> refuse) {
    std::lock_guard lock(*refusal_mutex);
    detail::refusing_starts = static_cast<bool>(refuse);
    *refusal = std::move(refuse);
}

bool detail::start_refused(std::string_view label) {
    std::lock_guard lock(*refusal_mutex);
    return *refusal && (*refusal)(label);
}

}  // namespace grumvale
