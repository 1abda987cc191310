#pragma once
// The concurrency building blocks every subsystem shares: channels served by one worker, one-slot
// boxes, whole-value cells, failure-or-value outcomes and the one routine that starts threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/Console.h"
#include "base/Error.h"

namespace grumvale {

// Unbounded first-in first-out queue with any number of writers. Writers never block.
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

// How long a thread that waits for something about to come (its next task, a server's answer) looks
// for it before it goes to sleep: on a virtual machine the wake of a sleeping thread costs tens of
// microseconds, and a server on the same machine answers within a few hundred.
inline constexpr std::chrono::microseconds kLookBeforeSleeping{300};

// Asks `ready` again and again until it says yes (true) or kLookBeforeSleeping has passed (false).
template <typename F>
bool look_before_sleeping(F&& ready) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    do {
        if (ready()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A box that holds at most one value: put waits while full, take waits while empty and empties it,
// read waits while empty and leaves the value in place. fill is the put of a box that is filled once
// (a status slot, a reply slot): it never waits. A box may be given the work that fills it
// (fill_on_read): the first take, read or peek runs that work in its own thread.
template <typename T>
class OneSlot {
public:
    OneSlot() = default;
    explicit OneSlot(T value) : value_(std::move(value)) {}

    // The work that fills the box, for a value that no one need wait for until it is read: the first
    // reader runs it, once, and every reader then finds the value (or waits for it as before). The
    // work must fill the box on every path.
    void fill_on_read(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        filler_ = std::move(work);
    }

    // Runs that work here and now, unless a reader has taken it already: for a filler that starts it
    // early on a thread of its own.
    void fill_ahead() const { run_filler(); }

    // Both notify while holding the lock: the waiter that wakes may destroy the box (one on its
    // stack) as soon as it has the value, so nothing may touch the box after the lock is released.
    void put(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !value_.has_value(); });
        value_.emplace(std::move(value));
        changed_.notify_all();
    }

    // InternalError at once when the box is already full: a second fill is a fault of the program,
    // and a put would wait for ever behind a value that no one takes.
    void fill(T value) {
        std::lock_guard lock(mutex_);
        if (value_.has_value()) throw InternalError("a one-slot box that is filled once was filled again");
        value_.emplace(std::move(value));
        changed_.notify_all();
    }

    T take() {
        run_filler();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        T value = std::move(*value_);
        value_.reset();
        changed_.notify_all();
        return value;
    }

    T read() const {
        run_filler();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

    // Waits while empty and gives the value in place, without a copy: only for a box that is filled
    // once and never taken, whose value then stays put as long as the box lives.
    const T& peek() const {
        run_filler();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        return *value_;
    }

    // Takes the value if the box is full right now, without waiting (and without running its filler).
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        if (!value_) return std::nullopt;
        std::optional<T> value = std::move(value_);
        value_.reset();
        changed_.notify_all();
        return value;
    }

    // The value if the box is full right now, without waiting.
    std::optional<T> try_read() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    void run_filler() const {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            work = std::exchange(filler_, nullptr);
        }
        if (work) work();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<T> value_;
    mutable std::function<void()> filler_;  // taken by the first reader
};

// A mutable cell shared by every copy of a context: one whole value, read and replaced atomically.
template <typename T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Atomic read-modify-write: replaces the value by f(value) and returns the new value. f works on
    // a copy, so a failing f leaves the cell as it was.
    template <typename F>
    T modify(F&& f) {
        std::lock_guard lock(mutex_);
        value_ = f(T(value_));
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A failure or a value. get() rethrows the failure.
template <typename T>
class Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Outcome(std::exception_ptr failure) : state_(std::move(failure)) {}  // NOLINT

    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& get() const {
        if (auto* e = std::get_if<std::exception_ptr>(&state_)) std::rethrow_exception(*e);
        return std::get<T>(state_);
    }
    const T* value() const { return std::get_if<T>(&state_); }
    T* value() { return std::get_if<T>(&state_); }
    std::exception_ptr error() const {
        auto* e = std::get_if<std::exception_ptr>(&state_);
        return e ? *e : nullptr;
    }

    // Runs f and captures its result or its failure.
    template <typename F>
    static Outcome capture(F&& f) {
        try {
            return Outcome(f());
        } catch (...) {
            return Outcome(std::current_exception());
        }
    }

private:
    std::variant<T, std::exception_ptr> state_;
};


// Idle pooled workers kept for the next action; a worker that finishes while this many wait exits.
// Above the usual number of busy ones (a connection, its handler and its upstream exchange each hold
// one), so that steady load reuses workers instead of making threads.
inline constexpr std::size_t kMaxIdleWorkers = 32;

// An action queued for a pooled worker.
class PooledTask {
public:
    virtual ~PooledTask() = default;
    virtual void run() = 0;
};

// Runs the task on an idle pooled worker, or on a new one when none is idle: a task that waits for
// another task never waits for a free worker. Raises std::system_error when no thread can be made;
// the task is then dropped without running.
void run_pooled(std::unique_ptr<PooledTask> task);

// Pooled workers alive (busy or idle) and idle right now; for tests.
struct PoolCounts {
    std::size_t alive = 0;
    std::size_t idle = 0;
};
PoolCounts pool_counts();

namespace detail {
inline std::atomic<std::size_t> labelled_threads{0};
}  // namespace detail

// How many actions started through fork_labelled have not finished yet, counting the release of what
// they captured. Tests wait for it to fall back before they free what such a thread may still touch.
inline std::size_t labelled_threads_running() { return detail::labelled_threads.load(); }

// Runs the action on its own detached worker (a reused one from the pool). A failure of the action
// ends it with one console line "WARNING: <label> exception: <display text>"; nothing is rethrown.
// The action and what it holds are destroyed as soon as it returns, before the worker takes more.
template <typename F>
void fork_labelled(std::string label, F&& action) {
    class Labelled final : public PooledTask {
    public:
        Labelled(std::string l, F&& a) : label_(std::move(l)), action_(std::forward<F>(a)) {}
        void run() override {
            try {
                (*action_)();
            } catch (const std::exception& e) {
                console_line("WARNING: " + label_ + " exception: " + e.what());
            }
            // What the action captured is released before the count says it is done.
            action_.reset();
            detail::labelled_threads.fetch_sub(1);
        }

    private:
        std::string label_;
        std::optional<std::decay_t<F>> action_;
    };
    detail::labelled_threads.fetch_add(1);
    try {
        run_pooled(std::make_unique<Labelled>(std::move(label), std::forward<F>(action)));
    } catch (...) {
        detail::labelled_threads.fetch_sub(1);
        throw;
    }
}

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
