#include "base/Json.h"

#include <gtest/gtest.h>

#include <iterator>

using namespace grumvale;

TEST(Utf8Test, InvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xE2\x82", "a" + r},            // truncated
        {"\xC0\xAF", r + r},               // overlong
        {"\xED\xA0\x80", r + r + r},       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xE2\x82x", r + "x"},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(Utf8Test, LengthCountsCharactersAndEachByteOfAnInvalidPart) {
    const struct {
        std::string in;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 8},
        {"\xFF", 1},
        {"a\xE2\x82", 3},       // truncated: both bytes count
        {"\xC3\xA9\xA9", 2},     // a stray continuation byte
        {"\xED\xA0\x80x", 4},   // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_length(c.in), c.length) << c.in;
}

TEST(JsonTextTest, TextRoundTripsKeepingMemberOrder) {
    for (const char* text : {R"([1,{"x":[true,null,"s"]},-2,0.5])", R"({"b":1,"a":{"d":[],"c":{}}})", R"("str")",
                             "12345678901234567890", "-5", "[]", "{}", R"([[[[{"deep":[1]}]]]])"})
        EXPECT_EQ(json_text(parse_json(text)), text);
}

TEST(JsonTextTest, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
    EXPECT_EQ(json_text(parse_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
    std::string big = "{";
    for (int i = 0; i < 1000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += R"("k1":"again","k999":"last"})";
    const Json parsed = parse_json(big);
    ASSERT_EQ(parsed.size(), 1000u);
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(std::next(parsed.begin()).key(), "k1");
    EXPECT_EQ(parsed["k1"], "again");
    EXPECT_EQ(parsed["k999"], "last");
    EXPECT_EQ(parsed["k500"], 500);
}

TEST(JsonTextTest, BadTextIsAParseErrorWithTheDecodersMessage) {
    for (const char* text : {"", "{", "[1,]", "nul", "{\"a\":1}x"}) {
        EXPECT_THROW(parse_json(text), JsonParseError) << text;
    }
    EXPECT_TRUE(valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(valid_utf8("caf\xE9"));
}

TEST(JsonTextTest, NestingIsBoundedWhileParsing) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(json_text(parse_json(nested(kMaxJsonNesting))), nested(kMaxJsonNesting));
    for (int depth : {kMaxJsonNesting + 1, 1000000}) {
        try {
            parse_json(nested(depth));
            ADD_FAILURE() << "parsed at depth " << depth;
        } catch (const JsonParseError& e) {
            EXPECT_STREQ(e.what(), "JSON nested deeper than 2048 levels");
        }
    }
    EXPECT_THROW(parse_json("{\"a\":" + nested(kMaxJsonNesting) + "}"), JsonParseError);
}

TEST(JsonInteger, RoundsHalvesToEvenAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"7", 7},
        {"-7", -7},
        {"2.5", 2},
        {"3.5", 4},
        {"-2.5", -2},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"1e19", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {"[7]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_integer(parse_json(c.json)), c.want) << c.json;
}
