/*
 * Exercises a one-value box between threads: put waits while the box is full, read leaves the
 * value, take removes it, and fill throws instead of waiting.
 */
#include "base/OneSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Error.h"

using namespace grumvale;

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
    // Checked only after join, since the take of 2 can return before the other thread has set the
    // flag.
    EXPECT_TRUE(second_put);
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
