#include "base/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace grumvale;

namespace {

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// The first item holds the worker while the others queue up behind it; they are served after it, in
// order, one at a time, on the worker and never on a writer's thread. The worker ends once the queue
// is empty, and a later write starts another.
TEST(SerialQueue, ServesInOrderOneAtATimeOnItsWorkerAndHoldsNoThreadWhileIdle) {
    const std::size_t threads_before = labelled_threads_running();
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread::id> servers;
    std::atomic<int> serving{0};
    int most_at_once = 0;
    auto gate = std::make_shared<OneSlot<bool>>();
    SerialQueue<int> queue("test:serial", [&](int& i) {
        const int now = ++serving;
        if (i == 0) gate->read();
        {
            std::lock_guard lock(mutex);
            most_at_once = std::max(most_at_once, now);
            served.push_back(i);
            servers.push_back(std::this_thread::get_id());
        }
        --serving;
    });
    EXPECT_FALSE(queue.worker_running());
    for (int i = 0; i < 5; ++i) queue.write(i);
    EXPECT_TRUE(queue.worker_running());
    EXPECT_TRUE(eventually([&] { return serving == 1; }));
    gate->fill(true);
    ASSERT_TRUE(eventually([&] { return !queue.worker_running(); }));
    EXPECT_EQ(queue.size(), 0u);
    queue.write(5);
    ASSERT_TRUE(eventually([&] { return !queue.worker_running(); }));
    EXPECT_TRUE(test::settle_labelled_threads(threads_before));

    std::lock_guard lock(mutex);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(most_at_once, 1);
    for (const auto& id : servers) EXPECT_NE(id, std::this_thread::get_id());
}

// Items written while the worker is deciding to end are served all the same: writers that keep
// arriving just as the queue runs empty would find a stranded item within these rounds.
TEST(SerialQueue, NoItemIsStrandedWhenTheWorkerEnds) {
    constexpr int kWriters = 4, kItems = 2000;
    std::atomic<int> served{0};
    SerialQueue<int> queue("test:serial", [&](int&) { ++served; });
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

TEST(SerialQueue, AFailingItemIsReportedAndTheNextIsServed) {
    test::CaptureStdout out;
    std::atomic<int> served{0};
    SerialQueue<int> queue("test:serial", [&](int& i) {
        if (i == 1) throw std::runtime_error("bad item");
        if (i == 2) throw 42;  // not even an exception
        ++served;
    });
    for (int i = 0; i < 4; ++i) queue.write(i);
    ASSERT_TRUE(eventually([&] { return served == 2 && !queue.worker_running(); }));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"WARNING: test:serial exception: bad item",
                                                     "WARNING: test:serial exception: unknown exception"}));
}

// An item that no thread can be started for is not kept where nobody would serve it: the writer gets
// the failure, and the item is gone unserved. Once threads can be had again the queue works.
TEST(SerialQueue, TheWriterGetsTheFailureWhenNoThreadCanBeStarted) {
    std::atomic<int> served{0};
    SerialQueue<std::shared_ptr<int>> queue("test:serial", [&](std::shared_ptr<int>& item) { served += *item; });
    auto refused = std::make_shared<int>(100);
    {
        test::RefusedThreadStarts no_threads;
        EXPECT_THROW(queue.write(refused), std::system_error);
        EXPECT_FALSE(queue.worker_running());
        EXPECT_EQ(queue.size(), 0u);
    }
    EXPECT_EQ(refused.use_count(), 1);  // the queue kept no copy
    queue.write(std::make_shared<int>(1));
    EXPECT_TRUE(eventually([&] { return served == 1 && !queue.worker_running(); }));
    EXPECT_EQ(served, 1);
}
