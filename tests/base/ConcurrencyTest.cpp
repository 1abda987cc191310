#include "base/Concurrency.h"

#include <gtest/gtest.h>

#include <chrono>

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
