#include "base/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "base/OneSlot.h"
#include "support/TestEnv.h"

using namespace grumvale;

using test::eventually;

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
