/*
 * Checks that capture keeps either a lambda's result or its exception, that error hands the
 * failure over for display, and that get rethrows it.
 */
#include "base/Outcome.h"

#include <gtest/gtest.h>

#include "base/Error.h"

using namespace grumvale;

TEST(Outcome, CarriesValueOrFailure) {
    auto ok = Outcome<int>::capture([] { return 5; });
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.get(), 5);
    auto bad = Outcome<int>::capture([]() -> int { throw InternalError("boom"); });
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(display_exception(bad.error()), "Internal error: boom");
    EXPECT_THROW(bad.get(), GrumvaleException);
}
