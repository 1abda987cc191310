#include "base/ServedQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/OneSlot.h"
#include "support/TestEnv.h"

using namespace grumvale;

using test::eventually;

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
