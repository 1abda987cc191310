// The worker pool behind fork_labelled: threads are made only when no idle one can take an action,
// and kept (up to a bound) for the next one. Making a thread per action cost more than most actions.
#include "base/WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
            } else {
                ++alive_;
            }
        }
        if (worker) {
            // Woken after its lock is let go, or it would wake only to wait for the lock; shared, so
            // the condition outlives a worker that takes its task and ends meanwhile.
            {
                std::lock_guard lock(worker->mutex);
                worker->task = std::move(task);
            }
            worker->handed.notify_one();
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
    // A parked worker: its own lock and condition, and the task handed to it. Not a condition on the
    // pool's lock, which every hand-off would then contend for; not a semaphore, whose wait spins and
    // yields before it sleeps.
    struct Idle {
        std::mutex mutex;
        std::condition_variable handed;
        std::unique_ptr<PooledTask> task;  // set and taken under the worker's own lock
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
            // Handed a task once, by the run that took this worker off the idle list; or, left
            // idle for its whole life, it ends.
            if (!wait_for_task(self)) return;
            std::lock_guard lock(self->mutex);
            task = std::move(self->task);
        }
    }

    // False when the worker was left idle for its life and has left the idle list: it must end.
    bool wait_for_task(const std::shared_ptr<Idle>& self) {
        {
            std::unique_lock lock(self->mutex);
            if (self->handed.wait_for(lock, kIdleWorkerLife, [&] { return self->task != nullptr; })) return true;
        }
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(idle_.begin(), idle_.end(), self);
            if (it != idle_.end()) {
                idle_.erase(it);
                --alive_;
                return false;
            }
        }
        // A run took it off the list meanwhile: its task is on the way.
        std::unique_lock lock(self->mutex);
        self->handed.wait(lock, [&] { return self->task != nullptr; });
        return true;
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
