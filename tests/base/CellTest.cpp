/*
 * Four threads append to one shared Cell, then an update throws; the text is compared after each
 * step.
 */
#include "base/Cell.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"

using namespace grumvale;

TEST(Cell, ModifyIsAtomicAndAFailingUpdateChangesNothing) {
    Cell<std::string> cell("start");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) cell.modify([](std::string s) { return s + "x"; });
        });
    for (auto& w : writers) w.join();
    // 5 + 4 * 1000 = 4005 characters: an append lost between two writers would leave the text
    // shorter.
    const std::string want = "start" + std::string(4000, 'x');
    EXPECT_TRUE(cell.get() == want);
    EXPECT_THROW(cell.modify([](std::string) -> std::string { throw InternalError("no"); }), GrumvaleException);
    EXPECT_TRUE(cell.get() == want) << "size " << cell.get().size();
}
