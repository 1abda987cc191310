#pragma once
// What is left of the page turn's hand-overs between threads while they are taken apart: the waits
// and work kept for after a turn or an answer, the thread's flags, and the queue served in several
// ways. The primitives have headers of their own.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Cell.h"
#include "base/Channel.h"
#include "base/Console.h"
#include "base/Error.h"
#include "base/OneSlot.h"
#include "base/Outcome.h"
#include "base/WorkerPool.h"

namespace grumvale {

// Waits that a page request's turn leaves to the thread that answers the request: what the page wrote
// (its log row) must be stored before the browser gets the page, but the next request's turn need
// not wait for it. Collected while an AfterTurn lives on the thread; anywhere else a wait runs at once.
class AfterTurn {
public:
    AfterTurn();
    ~AfterTurn();
    AfterTurn(const AfterTurn&) = delete;
    AfterTurn& operator=(const AfterTurn&) = delete;
    // The waits collected so far, in order.
    std::vector<std::function<void()>> take();
    // The work collected for after the answer (after_answer), in order.
    std::vector<std::function<void()>> take_after_answer();
    // Whether the calling thread collects.
    static bool collecting();

private:
    friend void wait_now_or_after_turn(std::function<void()> wait);
    friend void after_answer(std::function<void()> work);
    AfterTurn* previous_;
    std::vector<std::function<void()>> waits_;
    std::vector<std::function<void()>> after_answer_;
};

// Runs the wait now, or keeps it for after the turn (AfterTurn).
void wait_now_or_after_turn(std::function<void()> wait);

// Where a request is answered: work that the request leaves until its answer is sent (after_answer)
// runs when this object goes, after the answer, in order.
class AfterAnswer {
public:
    AfterAnswer();
    ~AfterAnswer();
    AfterAnswer(const AfterAnswer&) = delete;
    AfterAnswer& operator=(const AfterAnswer&) = delete;

private:
    friend void after_answer(std::function<void()> work);
    AfterAnswer* previous_;
    std::vector<std::function<void()>> work_;
};

// Work that nobody waits for but that costs a request its time, such as closing the game server's
// connections: kept for after the answer by the turn (AfterTurn, which hands it to the answering
// thread) or by the answering thread (AfterAnswer); run at once anywhere else.
void after_answer(std::function<void()> work);

// A yes-or-no said by the calling thread to the code it calls: set while an object lives, as it was
// before once the object goes. Each Tag is a flag of its own.
template <typename Tag>
class ThreadFlag {
public:
    ThreadFlag() : previous_(std::exchange(flag(), true)) {}
    ~ThreadFlag() { flag() = previous_; }
    ThreadFlag(const ThreadFlag&) = delete;
    ThreadFlag& operator=(const ThreadFlag&) = delete;

    static bool active() { return flag(); }
    // The flag, which the caller uses up: it is clear until the object goes.
    static bool take() { return std::exchange(flag(), false); }

private:
    static bool& flag() {
        thread_local bool value = false;
        return value;
    }
    bool previous_;
};

// Said around queueing database actions in a page request's turn: they are queued, not run, and the
// thread that answers the request runs them after the turn (AfterTurn) when the database is idle, or
// leaves them to the database's worker. The turn has better things to do than run them.
using DbAfterTurn = ThreadFlag<struct DbAfterTurnTag>;

// Who serves an item written to a ServedQueue.
enum class ServedBy {
    Worker,  // the queue's worker thread, started for it when none runs
    Waiter,  // the writer's own thread when the queue is idle, else the worker (serve_when_next)
};

// An unbounded first-in first-out queue served one item at a time, in order, by a worker thread that
// exists only while there is work: a write to an idle queue starts it (through fork_labelled), and it
// ends when it finds the queue empty. The look for the next item and the decision to end are made
// under the same lock as a write's look for a running worker, so no item is ever left unserved.
// A writer that waits for its item at once serves it itself when the queue is idle (ServedBy::Waiter
// with serve_when_next): a hand-off to the worker and back costs two thread wakes, more than most
// items. A busy queue is left to the worker, which serves item after item without a wake between.
template <typename T>
class ServedQueue {
public:
    // serve runs for every item; a failure is printed as the label's warning and the next item is
    // served all the same.
    ServedQueue(std::string label, std::function<void(T&)> serve)
        : state_(std::make_shared<State>(std::move(label), std::move(serve))) {}

    // Queues the item. ServedBy::Worker starts the worker if none runs; when no thread can be started
    // the item is taken back and the failure raised: the writer knows its item will never be served.
    // ServedBy::Waiter starts nothing: the writer promises to call serve_when_next for it.
    void write(T value, ServedBy by = ServedBy::Worker) {
        // The worker is started under the lock: a writer that comes meanwhile must not see it running
        // and leave its item behind when the start fails (the new worker just waits for the lock).
        std::lock_guard lock(state_->mutex);
        if (by == ServedBy::Waiter) {
            state_->items.push_back(std::move(value));
            return;
        }
        queue_for_worker_locked(std::move(value));
    }

    // Serves the item here, in the caller's thread, when nothing is queued or being served; queues it
    // for the worker otherwise. Order and one-at-a-time serving are kept either way.
    void serve_or_queue(T value) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->serving || !state_->items.empty()) {
                queue_for_worker_locked(std::move(value));
                return;
            }
            state_->serving = true;
        }
        serve_one(*state_, value);
    }

    // Serves the caller's item (mine) here when it is first and nothing is being served: the caller
    // gets its answer without a hand-off to another thread. On a busy queue it starts the worker, if
    // none runs, and returns false: the worker serves the items one after another without a wake
    // between them, where handing each turn to its waiter would cost one. False also when the item
    // is not queued (a worker took it).
    template <typename Pred>
    bool serve_when_next(Pred mine) {
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            auto& items = state_->items;
            if (state_->serving || items.empty() || !mine(items.front())) {
                if (!state_->running && std::any_of(items.begin(), items.end(), mine)) start_worker_locked();
                return false;
            }
            item.emplace(std::move(items.front()));
            items.pop_front();
            state_->serving = true;
        }
        serve_one(*state_, *item);
        return true;
    }

    // Serves here, one after another, the items queued when it is called, as long as nothing else
    // serves: for a writer whose items were queued with ServedBy::Waiter and that now waits for all of
    // them. On a busy queue it leaves what is left to the worker, started if none runs.
    void serve_queued() {
        for (std::size_t left = size(); left > 0; --left) {
            if (!serve_when_next([](const T&) { return true; })) return;
        }
    }

    // Starts a worker for what is queued, when none runs: for a writer that promised to serve its item
    // and cannot keep the promise.
    void start_worker() {
        std::lock_guard lock(state_->mutex);
        if (!state_->running && !state_->items.empty()) start_worker_locked();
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
        bool serving = false;  // an item is being served, by the worker or a caller
        std::condition_variable served;  // the worker's
    };

    // Under the state's lock: queues the item and starts the worker if none runs; when no thread can be
    // started the item is taken back and the failure raised.
    void queue_for_worker_locked(T value) {
        state_->items.push_back(std::move(value));
        if (state_->running) return;
        try {
            start_worker_locked();
        } catch (...) {
            state_->items.pop_back();
            throw;
        }
    }

    // Under the state's lock.
    void start_worker_locked() {
        fork_labelled(state_->label, [state = state_] { run(*state); });
        state_->running = true;
    }

    // Serves a popped item (serving is set) and then lets the next one be taken.
    static void serve_one(State& state, T& item) {
        try {
            state.serve(item);
        } catch (const std::exception& e) {
            console_line("WARNING: " + state.label + " exception: " + e.what());
        } catch (...) {
            done_serving(state);
            throw;
        }
        done_serving(state);
    }

    static void done_serving(State& state) {
        std::lock_guard lock(state.mutex);
        state.serving = false;
        if (state.running) state.served.notify_all();
    }

    static void run(State& state) {
        while (true) {
            std::optional<T> item;
            {
                std::unique_lock lock(state.mutex);
                state.served.wait(lock, [&] { return !state.serving; });
                if (state.items.empty()) {
                    state.running = false;
                    return;
                }
                item.emplace(std::move(state.items.front()));
                state.items.pop_front();
                state.serving = true;
            }
            serve_one(state, *item);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace grumvale
