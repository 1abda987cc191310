#include "base/OrderedTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"

using namespace grumvale;

namespace {

// Whether the future is ready within a generous bound (false: still waiting after it).
template <typename T>
bool ready_soon(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Whether the future is still waiting a short while later; only ever used where it must be.
template <typename T>
bool still_waiting(std::future<T>& f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

}  // namespace

// Tickets taken in one order are served in that order, whichever thread waits first.
TEST(OrderedTurns, ServesInTheOrderOfTakeOneAtATime) {
    OrderedTurns turns;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<Turn> tickets;
    for (int i = 0; i < 8; ++i) tickets.push_back(turns.take());
    EXPECT_EQ(turns.held(), 8u);
    std::vector<std::thread> threads;
    // Started last first: each must still wait for every earlier ticket.
    for (int i = 7; i >= 0; --i) {
        threads.emplace_back([&, i, ticket = std::move(tickets[static_cast<std::size_t>(i)])]() mutable {
            ticket.wait();
            if (++inside > 1) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --inside;
            ticket.release();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(turns.held(), 0u);
}

// A ticket given up before its turn (dropped unwaited, or released early) leaves the line at once;
// the next waiter goes as soon as every ticket before it has gone, in whatever order they went.
TEST(OrderedTurns, ATicketGivenUpUnwaitedLetsTheNextGo) {
    OrderedTurns turns;
    Turn first = turns.take();
    std::optional<Turn> dropped(turns.take());
    Turn released_early = turns.take();
    Turn last = turns.take();
    auto waiting = std::async(std::launch::async, [&] { last.wait(); });
    dropped.reset();
    released_early.release();
    released_early.release();  // a second release does nothing
    EXPECT_EQ(turns.held(), 2u);
    EXPECT_TRUE(still_waiting(waiting));
    first.wait();  // first's turn at once
    first.release();
    EXPECT_TRUE(ready_soon(waiting));
    last.release();
    EXPECT_EQ(turns.held(), 0u);
    // A ticket taken now is served at once.
    Turn next = turns.take();
    next.wait();
}

// A ticket taken in one thread is waited for in another; a moved-from or released ticket holds no
// place and cannot be waited for.
TEST(OrderedTurns, ATicketMovesBetweenThreadsAndAGivenUpOneCannotBeWaitedFor) {
    OrderedTurns turns;
    Turn first = turns.take();
    Turn second = turns.take();
    auto elsewhere = std::async(std::launch::async, [ticket = std::move(second)]() mutable {
        ticket.wait();
        return std::string("served");
    });
    EXPECT_FALSE(second.held());
    EXPECT_THROW(second.wait(), GrumvaleException);
    EXPECT_TRUE(still_waiting(elsewhere));
    first.release();
    EXPECT_THROW(first.wait(), GrumvaleException);
    ASSERT_TRUE(ready_soon(elsewhere));
    EXPECT_EQ(elsewhere.get(), "served");
    EXPECT_EQ(turns.held(), 0u);
}

// Tickets keep their line: one may outlive the object that made it.
TEST(OrderedTurns, ATicketOutlivesItsLine) {
    Turn kept;
    {
        OrderedTurns turns;
        kept = turns.take();
    }
    kept.wait();
    kept.release();
}

// A wait with an end gives up when the end comes first, still holding its place: once it is let go,
// the tickets behind it go as if it had waited. A turn that comes in time is served as with wait.
TEST(OrderedTurns, AWaitGivesUpAtItsEndAndKeepsItsPlace) {
    using namespace std::chrono;
    OrderedTurns turns;
    Turn stuck = turns.take();
    Turn gives_up = turns.take();
    Turn behind = turns.take();
    auto waiting = std::async(std::launch::async, [&] { behind.wait(); });
    EXPECT_FALSE(gives_up.wait_until(steady_clock::now() + milliseconds(20)));
    EXPECT_TRUE(gives_up.held());
    EXPECT_EQ(turns.held(), 3u);
    gives_up.release();
    EXPECT_TRUE(still_waiting(waiting));
    stuck.release();
    EXPECT_TRUE(ready_soon(waiting));
    behind.release();

    Turn in_time = turns.take();
    Turn after = turns.take();
    auto served = std::async(std::launch::async, [&] { return after.wait_until(steady_clock::now() + seconds(30)); });
    in_time.release();
    ASSERT_TRUE(ready_soon(served));
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(after.wait_until(steady_clock::now()));  // its turn already: no wait at all
}
