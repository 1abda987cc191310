// The worker pool behind fork_labelled: threads are made only when no idle one can take an action,
// and kept (up to a bound) for the next one. Making a thread per action cost more than most actions.
#include "base/Concurrency.h"

#include <memory>
#include <semaphore>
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

namespace {
thread_local AfterTurn* collecting_turn = nullptr;
thread_local AfterAnswer* answering = nullptr;

void run_quietly(std::vector<std::function<void()>>& work) {
    for (auto& step : work) {
        try {
            step();
        } catch (...) {
        }
    }
}
}  // namespace

AfterTurn::AfterTurn() : previous_(std::exchange(collecting_turn, this)) {}

AfterTurn::~AfterTurn() {
    collecting_turn = previous_;
    // Waits nobody took still run: what they wait for must not be given up on.
    run_quietly(waits_);
    for (auto& work : after_answer_) after_answer(std::move(work));
}

std::vector<std::function<void()>> AfterTurn::take() { return std::exchange(waits_, {}); }

std::vector<std::function<void()>> AfterTurn::take_after_answer() { return std::exchange(after_answer_, {}); }

AfterAnswer::AfterAnswer() : previous_(std::exchange(answering, this)) {}

AfterAnswer::~AfterAnswer() {
    answering = previous_;
    run_quietly(work_);
}

void after_answer(std::function<void()> work) {
    if (collecting_turn != nullptr) {
        collecting_turn->after_answer_.push_back(std::move(work));
    } else if (answering != nullptr) {
        answering->work_.push_back(std::move(work));
    } else {
        work();
    }
}

bool AfterTurn::collecting() { return collecting_turn != nullptr; }

void wait_now_or_after_turn(std::function<void()> wait) {
    if (collecting_turn != nullptr) {
        collecting_turn->waits_.push_back(std::move(wait));
        return;
    }
    wait();
}

PoolCounts pool_counts() { return pool().counts(); }

}  // namespace grumvale
