#include "base/KeyedMutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace grumvale;

TEST(KeyedMutex, OneMutexPerKeySerialisesItsHolders) {
    KeyedMutex<std::string> locks;
    EXPECT_EQ(&locks.of("a"), &locks.of("a"));
    EXPECT_NE(&locks.of("a"), &locks.of("b"));

    // Unsynchronised counters, one per key: only the key's mutex keeps their increments whole.
    int counts[3] = {0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const int key = t % 3;
            for (int i = 0; i < 2000; ++i) {
                MutexLock lock(locks.of("key" + std::to_string(key)));
                ++counts[key];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : counts) EXPECT_EQ(count, 4000);
}
