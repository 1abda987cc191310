/*
 * Checks the base helpers on short literal inputs: strict integer reading, MD5 digests, the two
 * regex functions, the session id taken from a cookie, query parameters, environment lookup and
 * the listing of autoload scripts. Most tests are pure calls with expected results. The last two
 * depend on process-wide state, the environment and the working directory, so they set it up
 * through scoped helpers before calling.
 */
#include "base/Util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Context.h"
#include "support/TestEnv.h"

using namespace grumvale;

TEST(ReadMaybe, IntegerAcceptsOnlyOneValueAndAtMostOneNewline) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // Whitespace may lead, but a single newline is all that may follow the digits. A number beyond
    // 64 bits is refused instead of clamped, while both extremes of the range still parse.
    const Case cases[] = {
        {"12", 12},           {"12\n", 12},       {" 12", 12},          {"\t\n 12", 12},
        {"-7", -7},           {"12 ", std::nullopt}, {"12\n\n", std::nullopt}, {"", std::nullopt},
        {"1 2", std::nullopt}, {"+5", std::nullopt}, {"foo", std::nullopt},   {"12abc", std::nullopt},
        {"-", std::nullopt},  {"99999999999999999999", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(read_maybe_integer(c.text), c.want) << '"' << c.text << '"';
}

TEST(ReadMaybe, ReadEReportsTheInputInDisplayForm) {
    EXPECT_EQ(read_e_integer("42\n"), 42);
    try {
        read_e_integer("4\"2");
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow
        // it.
        FAIL();
    } catch (const GrumvaleException& e) {
        EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
        EXPECT_STREQ(e.what(), "Internal error: read_e error: for type Maybe Integer: (\"4\\\"2\",Nothing)");
    }
}

TEST(Md5Hex, KnownDigests) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc123"), "e99a18c428cb38d5f260853678922e03");
    // The explicit length keeps the NUL byte in the input. What is checked is the digest's width,
    // two hex digits for each of 16 bytes.
    EXPECT_EQ(md5_hex(std::string("\xff\x00", 2)).size(), 32u);
}

TEST(RegexGroups, SingleLineLeftmostLongestNonOverlapping) {
    using G = std::vector<std::vector<std::string>>;
    // The dot matches a newline here, so "a\nc" is a second match; regex_matches below treats it
    // differently.
    EXPECT_EQ(regex_groups("a(.)c", "abc\na\nc"), (G{{"b"}, {"\n"}}));
    EXPECT_EQ(regex_groups("(a|ab)(c|bcd)", "abcd"), (G{{"a", "bcd"}}));  // longest overall match
    EXPECT_EQ(regex_groups("(x)|(y)", "y"), (G{{"", "y"}}));             // group that took no part
    EXPECT_EQ(regex_groups("^(a)", "aaa"), (G{{"a"}}));                  // "^" only at the start
    EXPECT_EQ(regex_groups("(b)$", "b\nb"), (G{{"b"}}));                 // "$" only at the end
    EXPECT_EQ(regex_groups("z", "abc"), G{});
    EXPECT_EQ(regex_groups("x*", "ab").size(), 3u);  // empty matches advance instead of looping
    // An empty match further on is found once, not again by the search that starts at it.
    EXPECT_EQ(regex_groups("(c*)$", "ab"), (G{{""}}));
    // At 0 the match is empty, at 1 it takes "bb", and at the end of the text one more empty match
    // counts.
    EXPECT_EQ(regex_groups("(b*)", "abb"), (G{{""}, {"bb"}, {""}}));
    EXPECT_EQ(regex_groups("(x?)y", "aayy"), (G{{""}, {""}}));
    EXPECT_EQ(regex_groups("(b)", std::string("a\0b", 3)), (G{{"b"}}));  // bytes after a NUL are searched
    EXPECT_THROW(regex_groups("(", "x"), GrumvaleException);
}

TEST(RegexMatches, MultiLineAnchors) {
    // The anchors hold at inner line breaks, so the middle line matches by itself, and the dot
    // stops at a newline.
    EXPECT_TRUE(regex_matches("^b$", "a\nb\nc"));
    EXPECT_FALSE(regex_matches("a.b", "a\nb"));
}

TEST(SessionIdOfCookie, OnlyOneLowerCaseValueCounts) {
    EXPECT_EQ(session_id_of_cookie(std::nullopt), std::nullopt);
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=abc123"), md5_hex("abc123"));
    EXPECT_EQ(session_id_of_cookie("a=b; PHPSESSID=abc123; c=d"), md5_hex("abc123"));
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=Abc"), std::nullopt);
    // The value ends at the first character that is not accepted: "abCd" is read as "ab", while
    // "Abc" above has nothing before its capital and gives no id.
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=abCd"), md5_hex("ab"));
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=a; PHPSESSID=b"), std::nullopt);
    // The name is found even as the tail of a longer name.
    EXPECT_EQ(session_id_of_cookie("XPHPSESSID=abc"), md5_hex("abc"));
    EXPECT_EQ(session_id_of_cookie("other=1"), std::nullopt);
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=PHPSESSID=abc"), md5_hex("abc"));  // a name without a value
    EXPECT_EQ(session_id_of_cookie("PHPSESSID=; PHPSESSID=x"), md5_hex("x"));
}

TEST(UriParams, QueryIsFormDecodedInOrder) {
    // Without a question mark there are no parameters at all, which differs from the empty list
    // that a bare "?" gives.
    EXPECT_EQ(uri_params(mkuri("http://h/p")), std::nullopt);
    EXPECT_EQ(uri_params(mkuri("http://h/p?a=1&b=x+y")), (Params{{"a", "1"}, {"b", "x y"}}));
    EXPECT_EQ(uri_params(mkuri("/p?n=%41%2b&flag")), (Params{{"n", "A+"}, {"flag", ""}}));
    EXPECT_EQ(uri_params(mkuri("/p?")), Params{});
}

TEST(Environment, LookupSeesUnsetEmptyAndSet) {
    test::ScopedEnv env("GRUMVALE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(lookup_env("GRUMVALE_TEST_VARIABLE"), std::nullopt);
    set_env("GRUMVALE_TEST_VARIABLE", "");
    EXPECT_EQ(lookup_env("GRUMVALE_TEST_VARIABLE"), "");
    set_env("GRUMVALE_TEST_VARIABLE", "x");
    EXPECT_EQ(lookup_env("GRUMVALE_TEST_VARIABLE"), "x");
}

TEST(CustomAutoload, ListsOnlyLuaFiles) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    // A missing directory is an error, not an empty list.
    EXPECT_ANY_THROW(custom_autoload_scripts());
    std::filesystem::create_directories("scripts/custom-autoload");
    // Each temporary stream creates an empty file. The match is on the final extension and is
    // case-sensitive, which rules out "b.lua.txt" and "c.LUA".
    for (const char* name : {"a.lua", "b.lua.txt", "c.LUA", "d.lua"}) std::ofstream("scripts/custom-autoload/" + std::string(name));
    auto names = custom_autoload_scripts();
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.lua", "d.lua"}));
}
