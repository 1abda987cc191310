#pragma once
// ServedQueue<T>: an unbounded first-in first-out queue served one item at a time, in order, by a
// worker thread that exists only while there is work (a database's actions), so that an idle queue
// holds no thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/Console.h"
#include "base/WorkerPool.h"

namespace grumvale {

// A write to an idle queue starts the worker (through fork_labelled), and the worker ends when it
// finds the queue empty. The look for the next item and the decision to end are made under the same
// lock as a write's look for a running worker, so no item is ever left unserved.
template <typename T>
class ServedQueue {
public:
    // serve runs for every item; a failure is printed as the label's warning and the next item is
    // served all the same.
    ServedQueue(std::string label, std::function<void(T&)> serve)
        : state_(std::make_shared<State>(std::move(label), std::move(serve))) {}

    // Queues the item and starts the worker if none runs; when no thread can be started the item is
    // taken back and the failure raised: the writer knows its item will never be served.
    void write(T value) {
        // The worker is started under the lock: a writer that comes meanwhile must not see it running
        // and leave its item behind when the start fails (the new worker just waits for the lock).
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(value));
        if (state_->running) return;
        try {
            fork_labelled(state_->label, [state = state_] { run(*state); });
        } catch (...) {
            state_->items.pop_back();
            throw;
        }
        state_->running = true;
    }

    // Items waiting, and whether a worker runs; for tests.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    bool worker_running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }

private:
    // Shared with the worker, which may outlive the queue's last owner until it has served its items.
    struct State {
        State(std::string l, std::function<void(T&)> s) : label(std::move(l)), serve(std::move(s)) {}
        const std::string label;
        const std::function<void(T&)> serve;
        mutable std::mutex mutex;
        std::deque<T> items;
        bool running = false;
    };

    static void run(State& state) {
        while (true) {
            std::optional<T> item;
            {
                std::lock_guard lock(state.mutex);
                if (state.items.empty()) {
                    state.running = false;
                    return;
                }
                item.emplace(std::move(state.items.front()));
                state.items.pop_front();
            }
            try {
                state.serve(*item);
            } catch (const std::exception& e) {
                console_line("WARNING: " + state.label + " exception: " + e.what());
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace grumvale
