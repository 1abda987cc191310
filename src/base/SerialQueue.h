#pragma once
// A queue of work served one item at a time, in order, by one pooled worker that runs only while items
// wait: the write that finds the queue idle starts the worker (through fork_labelled, with the queue's
// label), and the worker ends when it finds the queue empty, so an idle queue holds no thread. The
// worker takes everything queued at once and serves it, then looks again.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/WorkerPool.h"
#include "base/Console.h"
#include "base/Error.h"
#include "base/ThreadAnnotations.h"

namespace grumvale {

template <typename T>
class SerialQueue {
public:
    // serve runs for every item, on the worker; a failure prints "WARNING: <label> exception: <text>"
    // and the next item is served all the same.
    SerialQueue(std::string label, std::function<void(T&)> serve)
        : state_(std::make_shared<State>(std::move(label), std::move(serve))) {}

    // Queues the item and starts the worker when none runs. When no thread can be started the item is
    // taken back, destroyed unserved, and the failure (std::system_error) raised to the writer.
    // Thread-safe.
    void write(T item) {
        State& s = *state_;
        MutexLock lock(s.mutex);
        s.items.push_back(std::move(item));
        if (s.running) return;
        // Started under the lock: a writer that comes meanwhile must not take the worker for running
        // and leave its item behind when this start fails (the new worker just waits for the lock).
        try {
            fork_labelled(s.label, [state = state_] { serve_all(*state); });
        } catch (...) {
            s.items.pop_back();
            throw;
        }
        s.running = true;
    }

    // Items waiting and whether a worker runs; for tests.
    std::size_t size() const {
        MutexLock lock(state_->mutex);
        return state_->items.size();
    }
    bool worker_running() const {
        MutexLock lock(state_->mutex);
        return state_->running;
    }

private:
    // Shared with the worker, which serves what was queued even after the queue's last owner is gone.
    struct State {
        State(std::string l, std::function<void(T&)> s) : label(std::move(l)), serve(std::move(s)) {}
        const std::string label;
        const std::function<void(T&)> serve;
        mutable Mutex mutex;
        std::deque<T> items GUARDED_BY(mutex);
        bool running GUARDED_BY(mutex) = false;  // a worker has been started and has not yet ended
    };

    // The worker's body. The decision to end is made under the lock that writers look at running with,
    // so no item is ever left without a worker.
    static void serve_all(State& s) {
        std::deque<T> batch;
        for (;;) {
            {
                MutexLock lock(s.mutex);
                if (s.items.empty()) {
                    s.running = false;
                    return;
                }
                batch.swap(s.items);
            }
            // Each item goes as soon as it is served: what it holds (a page's row) is not kept for the
            // rest of the batch.
            for (; !batch.empty(); batch.pop_front()) serve_one(s, batch.front());
        }
    }

    static void serve_one(State& s, T& item) {
        try {
            s.serve(item);
        } catch (...) {
            console_line("WARNING: " + s.label + " exception: " + display_exception(std::current_exception()));
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace grumvale
