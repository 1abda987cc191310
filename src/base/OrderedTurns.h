#pragma once
// OrderedTurns: work done one at a time in the order it came. Each comer takes a ticket, in its own
// thread (so the order is the order of take), waits for its turn, does its work and releases the
// ticket. Page requests take their turns this way, and so do the exchanges of a session's channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace grumvale {

class OrderedTurns {
    struct Line;

public:
    // A place in line. Move-only; it may be moved to another thread. Releasing it, or dropping it,
    // whether it was waited for or not, lets the next one go once every earlier one has gone.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

        // Sleeps until every ticket taken before this one has been released. InternalError for a
        // ticket released already (or an empty one).
        void wait();
        // The same, giving up at the moment given: false then, and the place is still held (the
        // caller releases it). InternalError as for wait.
        bool wait_until(std::chrono::steady_clock::time_point end);
        // Gives up the place; a second release does nothing.
        void release();
        // Whether this still holds a place.
        bool held() const { return line_ != nullptr; }

    private:
        friend class OrderedTurns;
        bool sleep_until(std::optional<std::chrono::steady_clock::time_point> end);
        Turn(std::shared_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
        std::shared_ptr<Line> line_;  // null once released
        std::uint64_t number_ = 0;
    };

    OrderedTurns();
    OrderedTurns(const OrderedTurns&) = delete;
    OrderedTurns& operator=(const OrderedTurns&) = delete;

    // A ticket behind every ticket taken so far.
    Turn take();
    // Tickets taken and not released yet (the one whose turn it is included); for tests.
    std::size_t held() const;

private:
    // Shared with the tickets, which may outlive the line's owner.
    struct Line {
        std::mutex mutex;
        std::uint64_t next = 0;     // the number of the next ticket taken
        std::uint64_t serving = 0;  // the lowest number not released: its holder's turn
        std::set<std::uint64_t> released_ahead;  // released before their turn came
        // The sleepers, by ticket: a release wakes only the one whose turn came, so a line of many
        // waiters costs one wake-up per turn, not one per waiter.
        std::map<std::uint64_t, std::condition_variable*> sleepers;

        void release(std::uint64_t number);
    };

    std::shared_ptr<Line> line_;
};

using Turn = OrderedTurns::Turn;

}  // namespace grumvale
