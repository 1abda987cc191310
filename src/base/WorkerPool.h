#pragma once
// The one routine that starts threads (fork_labelled) and the pool of workers behind it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/Console.h"
#include "base/OneSlot.h"
#include "base/Outcome.h"
#include "base/Queued.h"

namespace grumvale {

// Idle pooled workers kept for the next action; a worker that finishes while this many wait exits.
// Above the usual number of busy ones (a connection, its handler and its upstream exchange each hold
// one), so that steady load reuses workers instead of making threads.
inline constexpr std::size_t kMaxIdleWorkers = 32;
// How long a parked worker waits for its next action before it ends: long enough to serve a player's
// next click, short enough that an idle proxy keeps none of the threads its last pages needed.
inline constexpr std::chrono::seconds kIdleWorkerLife{5};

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

// For tests of what happens when threads run short: while set, every start through fork_labelled
// whose label the predicate accepts fails as a start fails when no thread can be made (the action is
// dropped unrun and std::system_error raised). An empty function ends it.
void refuse_thread_starts_for_tests(std::function<bool(std::string_view label)> refuse);

namespace detail {
inline std::atomic<std::size_t> labelled_threads{0};
inline std::atomic<bool> refusing_starts{false};
bool start_refused(std::string_view label);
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
        const std::string& label() const { return label_; }

    private:
        std::string label_;
        std::optional<std::decay_t<F>> action_;
    };
    detail::labelled_threads.fetch_add(1);
    try {
        auto task = std::make_unique<Labelled>(std::move(label), std::forward<F>(action));
        if (detail::refusing_starts.load() && detail::start_refused(task->label()))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start refused");
        run_pooled(std::move(task));
    } catch (...) {
        detail::labelled_threads.fetch_sub(1);
        throw;
    }
}

// Finishes queued work that nobody waits for at once (a script's background page load) on a pooled
// thread of its own, its outcome in the returned box; when no thread can be started it is finished
// here and now. The box is filled on every path.
template <typename T>
std::shared_ptr<OneSlot<Outcome<T>>> finish_in_background(std::string label, std::unique_ptr<Queued<T>> work) {
    auto box = std::make_shared<OneSlot<Outcome<T>>>();
    auto held = std::make_shared<std::unique_ptr<Queued<T>>>(std::move(work));
    auto finish = [box, held] { box->fill(Outcome<T>::capture([&] { return (*held)->finish(); })); };
    try {
        fork_labelled(std::move(label), finish);
    } catch (const std::exception&) {
        finish();
    }
    return box;
}

}  // namespace grumvale
