/*
 * Runs form-encoded texts through the decoder and the field counter against one table of expected
 * pairs.
 */
#include "base/Uri.h"

#include <gtest/gtest.h>

using namespace grumvale;

TEST(FormDecoding, PairsAndTheirCountAgree) {
    struct Case {
        std::string text;
        FormPairs want;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
        {"n=%41%2b%zz&flag", {{"n", "A+%zz"}, {"flag", ""}}},
        {"=v&k=&k=a=b", {{"", "v"}, {"k", ""}, {"k", "a=b"}}},
        {"&", {{"", ""}, {"", ""}}},
        {"a&&b&", {{"a", ""}, {"", ""}, {"b", ""}, {"", ""}}},
        {"%4", {{"%4", ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_decode_pairs(c.text), c.want) << c.text;
        // Counts every field, so "a&&b&" must give 4: the empty ones between and after separators
        // count too.
        EXPECT_EQ(form_field_count(c.text), c.want.size()) << c.text;
    }
}
