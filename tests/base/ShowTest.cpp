/*
 * Pins down the text forms that values are shown in and the readers that turn them back. Strings,
 * pair lists and maps are compared with exact text and read again, so writer and reader must
 * change together; URIs must keep their text while the display form hides a password. The clock
 * tests check fractions and zones, and the local one changes the TZ variable of the process.
 */
#include "base/Show.h"
#include "base/Uri.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestEnv.h"

using namespace grumvale;

TEST(ShowString, EscapeTable) {
    struct Case {
        std::string text;
        const char* shown;
    };
    // A numeric escape is decimal and runs on over following digits, so byte 128 before "5" needs
    // the empty escape \&, or it would read as 1285. \SO before H needs it too, because \SOH is
    // byte 1. The split C++ literals serve the same end: "\x805" would be one hex escape.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x02\x03\x04\x05\x06", 7), R"("\NUL\SOH\STX\ETX\EOT\ENQ\ACK")"},
        {"\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17", R"("\SO\SI\DLE\DC1\DC2\DC3\DC4\NAK\SYN\ETB")"},
        {"\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f", R"("\CAN\EM\SUB\ESC\FS\GS\RS\US\DEL")"},
        {"\x80" "5", R"("\128\&5")"},
        {"\xc8" "5x", R"("\200\&5x")"},
        {"\xe9t\xe9", R"("\233t\233")"},
        {"\x0eH", R"("\SO\&H")"},
        {"\x0eI", R"("\SOI")"},
        {"\x01" "2", R"("\SOH2")"},  // named escapes need no separator before a digit
        {"it's", R"("it's")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show_string(c.text), c.shown);
        EXPECT_EQ(read_quoted(c.shown), c.text) << c.shown;
    }
}

TEST(ShowString, EveryByteRoundTrips) {
    // Each byte value appears twice, once before its complement and once before the digit 1, so
    // numeric escapes meet both digits and other escapes.
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
        all.push_back(static_cast<char>(255 - i));
        all += "1H";
    }
    EXPECT_EQ(read_quoted(show_string(all)), all);
}

TEST(ShowForms, MaybeListsPairsAndFromList) {
    EXPECT_EQ(show_maybe_pairs(std::nullopt), "Nothing");
    EXPECT_EQ(show_maybe_pairs(Params{}), "Just []");
    EXPECT_EQ(show_maybe_pairs(Params{{"a", "1"}, {"b", "x y"}}), R"(Just [("a","1"),("b","x y")])");
    EXPECT_EQ(show_pairs({}), "[]");
    EXPECT_EQ(show_from_list({}), "fromList []");
    EXPECT_EQ(show_from_list({{"b", "2"}, {"a", "\"1\""}}), R"(fromList [("a","\"1\""),("b","2")])");
    std::optional<std::optional<std::string>> nested = std::optional<std::string>("x");
    // show_maybe puts no parentheses round what it is given, so the inner form brings its own.
    auto show_inner = [](const std::optional<std::string>& v) {
        return "(" + show_maybe(v, [](const std::string& s) { return show_string(s); }) + ")";
    };
    EXPECT_EQ(show_maybe(nested, show_inner), R"(Just (Just "x"))");
}

TEST(ShowForms, UriTextIsExactAndDisplayHidesThePassword) {
    struct Case {
        const char* text;
        const char* shown;  // the display form; the text itself when null
    };
    const Case cases[] = {
        {"http://h/p", nullptr},
        {"HTTP://Host:/p?q#f", nullptr},  // case and an empty port kept
        {"http://@h/", nullptr},
        {"http://u@h/", nullptr},
        {"http://u:pw@h:81/a/../b?x=1#y", "http://u:...@h:81/a/../b?x=1#y"},
        {"http://u:p:q@h/", "http://u:...@h/"},
        {"http://[::1]:8080/x", nullptr},
        {"http://[v1.fe]/x", nullptr},
        {"//h/p", nullptr},
        {"/main.php?a=%41+b&c=#top", nullptr},
        {"?q", nullptr},
        {"#f", nullptr},
        {"", nullptr},
        {"a/b", nullptr},
        {"file:///etc", nullptr},
        {"http://h?x", nullptr},
        {"http:/p", nullptr},
        {"/a?b?c#d?e", nullptr},
        {"http://h/p;x=1/%7e", nullptr},
    };
    for (const auto& c : cases) {
        auto uri = parse_uri_reference(c.text);
        ASSERT_TRUE(uri.has_value()) << c.text;
        EXPECT_EQ(uri->text(), c.text);
        EXPECT_EQ(uri->display(), c.shown ? c.shown : c.text);
    }
}

TEST(ShowReader, PairsAndFromListRoundTripAndRejectGarbage) {
    Params pairs{{"a", "1"}, {"", ""}, {"q\"uote", "line\nfeed\\"}, {"\xff", "\x0eH"}};
    EXPECT_EQ(read_pairs(show_pairs(pairs)), pairs);
    EXPECT_EQ(read_pairs(" [ ( \"a\" , \"b\" ) ] "), (Params{{"a", "b"}}));
    std::map<std::string, std::string> map{{"x", "1"}, {"fight.y", "\x80" "9"}};
    EXPECT_EQ(read_from_list(show_from_list(map)), map);
    // Each text must fail in both readers: a good pair list followed by x has trailing text for
    // one and lacks the fromList prefix for the other.
    for (const char* bad : {"", "[", "[(\"a\")]", "[(\"a\",\"b\")", "fromList", "[(\"a\",\"b\")] x", "\"\\q\"",
                            "\"unterminated", "[(\"a\",\"b\"),]", "fromList [(\"a\",1)]"}) {
        EXPECT_FALSE(read_pairs(bad).has_value()) << bad;
        EXPECT_FALSE(read_from_list(bad).has_value()) << bad;
    }
}

TEST(ShowReader, OtherStandardEscapes) {
    // \o101, \x41 and \65 all spell 65, the letter A; \& ends the last number, which would
    // otherwise be 656.
    EXPECT_EQ(read_quoted(R"("\SP\^A\o101\x41\65\&6")"), " \x01" "AAA6");
    EXPECT_EQ(read_quoted("\"a\\  \n  \\b\""), "ab");  // string gap
}

TEST(ShowReader, NumericEscapeAboveAByteIsUnreadable) {
    // Keeping the low 8 bits would read "\8364" as a different byte and change a stored value.
    for (const char* text : {R"("\8364")", R"("a\256b")", R"("\o400")", R"("\x100")", R"("\1114112")"})
        EXPECT_FALSE(read_quoted(text).has_value()) << text;
    // 255 is the highest value taken, while \256, \o400 and \x100 above are one more. The length 4
    // keeps the closing NUL.
    EXPECT_EQ(read_quoted(R"("\255\o377\xff\0")"), std::string("\xff\xff\xff\0", 4));
}

TEST(ClockDisplay, UtcDropsTrailingZerosOfTheFraction) {
    using namespace std::chrono;
    TimePoint base = sys_days{year{2026} / 12 / 17} + hours{1} + minutes{2} + seconds{3};
    EXPECT_EQ(show_utc_time(base), "2026-12-17 01:02:03 UTC");
    // 120000 microseconds are .120000, cut to .12; zeros before the last nonzero digit stay, as in
    // .000001.
    EXPECT_EQ(show_utc_time(base + microseconds{120000}), "2026-12-17 01:02:03.12 UTC");
    EXPECT_EQ(show_utc_time(base + microseconds{1}), "2026-12-17 01:02:03.000001 UTC");
}

TEST(ClockDisplay, LocalTimeCarriesTheZone) {
    using namespace std::chrono;
    TimePoint base = sys_days{year{2026} / 7 / 1} + hours{12} + microseconds{500};
    std::string named, unnamed;
    {
        test::ScopedEnv tz("TZ", "Europe/Amsterdam");
        // The C library keeps the zone it has read, so a change of TZ is followed by tzset before
        // a local time is shown.
        tzset();
        named = show_local_time(base);
        // A POSIX TZ offset counts west of UTC as positive, so -5:30 means ahead of UTC: noon
        // becomes 17:30. The name in angle brackets is shown as the zone.
        test::ScopedEnv no_name("TZ", "<+0530>-5:30");
        tzset();
        unnamed = show_local_time(base);
    }
    tzset();  // the zone of the process again, for the tests that follow in it
    EXPECT_EQ(named, "2026-07-01 14:00:00.0005 CEST");
    EXPECT_EQ(unnamed, "2026-07-01 17:30:00.0005 +0530");
}
