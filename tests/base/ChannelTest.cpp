/*
 * One thread writes 0 to 999 while the test's own thread reads them back in order.
 */
#include "base/Channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace grumvale;

TEST(Channel, KeepsOrderAcrossThreads) {
    Channel<int> channel;
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) channel.write(i);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(channel.read(), i);
    writer.join();
}
