#include "base/Concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "support/TestEnv.h"

using namespace grumvale;

TEST(Channel, KeepsOrderAcrossThreads) {
    Channel<int> channel;
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) channel.write(i);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(channel.read(), i);
    writer.join();
}

TEST(OneSlot, PutWaitsWhileFullReadLeavesTheValue) {
    OneSlot<int> slot;
    EXPECT_FALSE(slot.try_read().has_value());
    slot.put(1);
    std::atomic<bool> second_put{false};
    std::thread t([&] {
        slot.put(2);
        second_put = true;
    });
    EXPECT_EQ(slot.read(), 1);
    EXPECT_EQ(slot.read(), 1);
    EXPECT_EQ(slot.take(), 1);  // makes room for the waiting put
    EXPECT_EQ(slot.take(), 2);
    t.join();
    EXPECT_TRUE(second_put);
}

// A box filled once is read in place: a reader that came first waits for the fill, and every reader
// gets the one value itself, not a copy of it.
TEST(OneSlot, PeekWaitsForTheFillAndGivesTheValueInPlace) {
    OneSlot<std::string> slot;
    const std::string* seen = nullptr;
    std::thread reader([&] { seen = &slot.peek(); });
    slot.fill("page");
    reader.join();
    EXPECT_EQ(seen, &slot.peek());
    EXPECT_EQ(*seen, "page");
}

TEST(OneSlot, FillOfAFullBoxRaisesAtOnce) {
    OneSlot<int> slot;
    slot.fill(1);
    EXPECT_EQ(slot.read(), 1);
    try {
        slot.fill(2);
        FAIL() << "a second fill must not be taken";
    } catch (const GrumvaleException& e) {
        EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
    }
    EXPECT_EQ(slot.take(), 1);  // the first value stays
    slot.fill(3);  // an emptied box takes a value again
    EXPECT_EQ(slot.read(), 3);
}

TEST(Cell, ModifyIsAtomicAndAFailingUpdateChangesNothing) {
    Cell<std::string> cell("start");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) cell.modify([](std::string s) { return s + "x"; });
        });
    for (auto& w : writers) w.join();
    const std::string want = "start" + std::string(4000, 'x');
    EXPECT_TRUE(cell.get() == want);
    EXPECT_THROW(cell.modify([](std::string) -> std::string { throw InternalError("no"); }), GrumvaleException);
    EXPECT_TRUE(cell.get() == want) << "size " << cell.get().size();
}

TEST(Outcome, CarriesValueOrFailure) {
    auto ok = Outcome<int>::capture([] { return 5; });
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.get(), 5);
    auto bad = Outcome<int>::capture([]() -> int { throw InternalError("boom"); });
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(display_exception(bad.error()), "Internal error: boom");
    EXPECT_THROW(bad.get(), GrumvaleException);
}

namespace {

// Waits, within a generous bound, until the condition holds.
bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace


// Fixtures wait for the count to fall back before they free what a thread may touch, so it must not
// fall while the thread still holds what the action captured.
TEST(ForkLabelled, CountsTheThreadUntilWhatItCapturedIsReleased) {
    struct Held {
        std::shared_ptr<OneSlot<bool>> release;
        explicit Held(std::shared_ptr<OneSlot<bool>> r) : release(std::move(r)) {}
        Held(const Held&) = delete;
        Held(Held&&) = default;
        ~Held() {
            if (release) release->read();
        }
    };
    const std::size_t before = labelled_threads_running();
    auto ran = std::make_shared<OneSlot<bool>>();
    auto release = std::make_shared<OneSlot<bool>>();
    fork_labelled("grv:test", [ran, held = Held(release)] { ran->put(true); });
    ran->take();
    EXPECT_EQ(labelled_threads_running(), before + 1);
    release->put(true);
    EXPECT_TRUE(test::settle_labelled_threads(before));
}

TEST(ForkLabelled, FailurePrintsOneWarningLine) {
    test::CaptureStdout out;
    OneSlot<bool> done;
    fork_labelled("grv:test", [&] {
        struct Signal {
            OneSlot<bool>& d;
            ~Signal() { d.put(true); }
        } signal{done};
        throw InternalError("m");
    });
    done.take();
    // The warning is printed after the action's frame is left; poll for it, bounded generously so
    // that a loaded machine cannot fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.lines().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"WARNING: grv:test exception: Internal error: m"});
}


// Each action waits for the one it forks: a pool that made its actions wait for a free worker would
// stop at the bound with every worker waiting.
TEST(ForkLabelled, ActionsThatWaitForOtherActionsNeverStall) {
    constexpr int kDepth = static_cast<int>(kMaxIdleWorkers) + 8;
    std::function<void(int, std::shared_ptr<OneSlot<int>>)> chain = [&](int level, std::shared_ptr<OneSlot<int>> out) {
        if (level == kDepth) {
            out->fill(level);
            return;
        }
        auto inner = std::make_shared<OneSlot<int>>();
        fork_labelled("grv:test", [&chain, level, inner] { chain(level + 1, inner); });
        out->fill(inner->take());
    };
    auto result = std::make_shared<OneSlot<int>>();
    fork_labelled("grv:test", [&chain, result] { chain(0, result); });
    EXPECT_EQ(result->take(), kDepth);
}

TEST(ForkLabelled, WorkersAreReusedAndIdleOnesStayWithinTheBound) {
    // Workers busy for good (log writers of other tests) before this test starts.
    const PoolCounts before = pool_counts();
    const std::size_t busy_before = before.alive - before.idle;
    // Many actions at once, all busy until released: one worker each.
    constexpr std::size_t kBusy = kMaxIdleWorkers + 16;
    auto release = std::make_shared<OneSlot<bool>>();
    std::atomic<std::size_t> started{0}, finished{0};
    for (std::size_t i = 0; i < kBusy; ++i) {
        fork_labelled("grv:test", [&, release] {
            ++started;
            release->read();
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return started == kBusy; }));
    EXPECT_GE(pool_counts().alive, kBusy);
    release->fill(true);
    ASSERT_TRUE(eventually([&] { return finished == kBusy; }));
    // The extra workers end; the rest wait for the next action.
    ASSERT_TRUE(eventually([&] {
        PoolCounts now = pool_counts();
        return now.alive - now.idle <= busy_before;
    }));
    EXPECT_EQ(pool_counts().idle, kMaxIdleWorkers);

    // Actions one after the other while workers are idle run on the worker that parked last.
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        OneSlot<std::thread::id> ran_on;
        fork_labelled("grv:test", [&] { ran_on.fill(std::this_thread::get_id()); });
        threads.insert(ran_on.take());
        ASSERT_TRUE(eventually([&] { return pool_counts().idle == kMaxIdleWorkers; }));
    }
    EXPECT_LE(threads.size(), 2u);  // another test's leftover worker may park in between, once
}

TEST(ServedQueue, ServesInOrderAndHoldsNoThreadWhileIdle) {
    std::mutex mutex;
    std::vector<int> served;
    auto gate = std::make_shared<OneSlot<bool>>();
    ServedQueue<int> queue("test:served", [&](int& i) {
        if (i == 0) gate->read();  // the first item holds the worker while the others queue up
        std::lock_guard lock(mutex);
        served.push_back(i);
    });
    EXPECT_FALSE(queue.worker_running());
    for (int i = 0; i < 5; ++i) queue.write(i);
    EXPECT_TRUE(queue.worker_running());
    EXPECT_TRUE(eventually([&] { return queue.size() == 4u; }));  // the worker holds the first
    gate->put(true);
    ASSERT_TRUE(eventually([&] { return !queue.worker_running(); }));
    EXPECT_EQ(queue.size(), 0u);
    queue.write(5);  // a new worker for work that comes later
    ASSERT_TRUE(eventually([&] { return !queue.worker_running(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Items written while the worker is deciding to end are served all the same: writers that keep
// arriving just as the queue runs empty would find a stranded item within these rounds.
TEST(ServedQueue, NoItemIsStrandedWhenTheWorkerEnds) {
    constexpr int kWriters = 4, kItems = 2000;
    std::atomic<int> served{0};
    ServedQueue<int> queue("test:served", [&](int&) { ++served; });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < kItems; ++i) {
                queue.write(i);
                if (i % 3 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_TRUE(eventually([&] { return served == kWriters * kItems; })) << served << " served";
    EXPECT_TRUE(eventually([&] { return !queue.worker_running(); }));
}

TEST(ServedQueue, AFailingItemIsReportedAndTheNextIsServed) {
    test::CaptureStdout out;
    std::atomic<int> served{0};
    ServedQueue<int> queue("test:served", [&](int& i) {
        if (i == 1) throw std::runtime_error("bad item");
        ++served;
    });
    for (int i = 0; i < 3; ++i) queue.write(i);
    ASSERT_TRUE(eventually([&] { return served == 2 && !queue.worker_running(); }));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"WARNING: test:served exception: bad item"});
}

namespace {

// Records which item was served on which thread; item 0 holds its server until the gate opens.
struct ServedLog {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> served;
    std::shared_ptr<OneSlot<bool>> gate = std::make_shared<OneSlot<bool>>();
    ServedQueue<int> queue{"test:served", [this](int& i) {
                               if (i == 0) gate->read();
                               std::lock_guard lock(mutex);
                               served.emplace_back(i, std::this_thread::get_id());
                           }};
    std::vector<std::pair<int, std::thread::id>> copy() {
        std::lock_guard lock(mutex);
        return served;
    }
};

auto is(int wanted) {
    return [wanted](const int& i) { return i == wanted; };
}

}  // namespace

// An item whose writer serves it is served in the writer's thread when the queue is idle, and starts
// no worker. Behind another item the writer leaves it to the worker, which serves both in order.
TEST(ServedQueue, AWaiterServesItsItemOnAnIdleQueueAndLeavesABusyOneToTheWorker) {
    ServedLog log;
    log.queue.write(1, ServedBy::Waiter);
    EXPECT_FALSE(log.queue.worker_running());
    EXPECT_TRUE(log.queue.serve_when_next(is(1)));
    EXPECT_FALSE(log.queue.serve_when_next(is(1)));  // served already
    EXPECT_FALSE(log.queue.serve_when_next(is(3)));  // never queued
    EXPECT_FALSE(log.queue.worker_running());

    log.queue.write(2, ServedBy::Waiter);
    log.queue.write(3, ServedBy::Waiter);
    EXPECT_FALSE(log.queue.serve_when_next(is(3)));  // behind item 2: the worker takes both
    ASSERT_TRUE(eventually([&] { return log.copy().size() == 3u && !log.queue.worker_running(); }));
    EXPECT_FALSE(log.queue.serve_when_next(is(2)));
    auto served = log.copy();
    EXPECT_EQ(served[0], std::make_pair(1, std::this_thread::get_id()));
    EXPECT_EQ(served[1].first, 2);
    EXPECT_EQ(served[2].first, 3);
    EXPECT_NE(served[1].second, std::this_thread::get_id());
    EXPECT_EQ(served[1].second, served[2].second);
}

// A writer whose item waits behind the worker's leaves it to the worker: it is served once, in order,
// and the call says it was not served here.
TEST(ServedQueue, AWaiterBehindTheWorkerLeavesItsItemToIt) {
    ServedLog log;
    log.queue.write(0);
    log.queue.write(1, ServedBy::Waiter);
    ASSERT_TRUE(eventually([&] { return log.queue.size() == 1u; }));  // the worker holds item 0
    EXPECT_FALSE(log.queue.serve_when_next(is(1)));
    log.gate->put(true);
    ASSERT_TRUE(eventually([&] { return !log.queue.worker_running(); }));
    auto served = log.copy();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].first, 0);
    EXPECT_EQ(served[1].first, 1);
    EXPECT_NE(served[1].second, std::this_thread::get_id());
}

// An item for an idle queue is served at once in the writer's thread; one for a busy queue waits for
// its turn on the worker.
TEST(ServedQueue, ServeOrQueueServesInlineOnlyWhenTheQueueIsIdle) {
    ServedLog log;
    log.queue.serve_or_queue(5);
    EXPECT_EQ(log.copy(), (std::vector<std::pair<int, std::thread::id>>{{5, std::this_thread::get_id()}}));
    EXPECT_FALSE(log.queue.worker_running());

    log.queue.write(0);
    ASSERT_TRUE(eventually([&] { return log.queue.size() == 0u && log.queue.worker_running(); }));
    log.queue.serve_or_queue(6);  // item 0 is being served: 6 waits behind it
    EXPECT_EQ(log.copy().size(), 1u);
    log.gate->put(true);
    ASSERT_TRUE(eventually([&] { return log.copy().size() == 3u && !log.queue.worker_running(); }));
    auto served = log.copy();
    EXPECT_EQ(served[1].first, 0);
    EXPECT_EQ(served[2].first, 6);
    EXPECT_NE(served[2].second, std::this_thread::get_id());
}

// Outside a turn a wait runs at once; inside one it is kept, in order, for the turn's answer, and a
// wait nobody took still runs when the turn ends.
TEST(AfterTurn, KeepsWaitsForTheAnswerOnlyInsideATurn) {
    std::vector<int> ran;
    wait_now_or_after_turn([&] { ran.push_back(0); });
    EXPECT_EQ(ran, std::vector<int>{0});
    EXPECT_FALSE(AfterTurn::collecting());
    {
        AfterTurn turn;
        EXPECT_TRUE(AfterTurn::collecting());
        wait_now_or_after_turn([&] { ran.push_back(1); });
        wait_now_or_after_turn([&] { ran.push_back(2); });
        EXPECT_EQ(ran.size(), 1u);
        auto waits = turn.take();
        ASSERT_EQ(waits.size(), 2u);
        for (auto& wait : waits) wait();
        wait_now_or_after_turn([&] { ran.push_back(3); });  // left in the turn
    }
    EXPECT_FALSE(AfterTurn::collecting());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// Work left for after the answer runs at once where no request is answered; a turn hands it to the
// answering thread, which runs it, after its own, when its answer is sent. A turn that hands nothing
// over leaves its work to the thread's answer, or runs it when the turn ends.
TEST(AfterAnswer, RunsWhenTheAnswerIsSentOnTheAnsweringThread) {
    std::vector<std::string> ran;
    after_answer([&] { ran.push_back("at once"); });
    EXPECT_EQ(ran, std::vector<std::string>{"at once"});
    ran.clear();
    {
        AfterAnswer answered;
        after_answer([&] { ran.push_back("answering thread's"); });
        std::vector<std::function<void()>> handed;
        std::thread turn_thread([&] {
            AfterTurn turn;
            after_answer([&] { ran.push_back("turn's"); });
            handed = turn.take_after_answer();
            AfterTurn unread;
            after_answer([&] { ran.push_back("left in a turn"); });
        });
        turn_thread.join();
        EXPECT_EQ(ran, std::vector<std::string>{"left in a turn"});
        for (auto& work : handed) after_answer(std::move(work));
        EXPECT_EQ(ran.size(), 1u);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"left in a turn", "answering thread's", "turn's"}));
}
