/*
 * Checks character classes, hex output, the building of database and state file names, and a
 * holder that never destroys its content. The name builders and stays_in_folder guard the same
 * rule from two sides: the builders throw for a character name with a slash or a NUL, while
 * stays_in_folder judges a finished file name.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <vector>

#include "base/Error.h"
#include "base/FileNames.h"
#include "base/NoDestructor.h"
#include "base/Show.h"
#include "support/Expect.h"

using namespace grumvale;

TEST(AsciiClasses, AgreeWithTheCLocaleOnEveryByte) {
    for (int i = 0; i < 256; ++i) {
        // The cast makes bytes from 128 up negative where char is signed, while the C functions
        // need the unsigned value in i.
        const char c = static_cast<char>(i);
        EXPECT_EQ(is_ascii_space(c), std::isspace(i) != 0) << i;
        EXPECT_EQ(is_ascii_digit(c), std::isdigit(i) != 0) << i;
        EXPECT_EQ(is_space_or_tab(c), i == ' ' || i == '\t') << i;
        EXPECT_EQ(hex_digit_value(c) >= 0, std::isxdigit(i) != 0) << i;
    }
    EXPECT_EQ(hex_digit_value('7'), 7);
    EXPECT_EQ(hex_digit_value('b'), 11);
    EXPECT_EQ(hex_digit_value('F'), 15);
}

TEST(HexLower, TwoDigitsPerByte) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(FileNames, DatabaseNamesAndTheFolderCheck) {
    EXPECT_EQ(pageload_db_file_name("Bob", 3), "Bob-3.ascension-log.sqlite3");
    EXPECT_EQ(state_db_file_name("Bob"), "character-Bob.state.sqlite3");
    EXPECT_EQ(chat_state_file_name("Bob"), "chat-Bob.state");
    // Dots are part of a longer name like any other character.
    EXPECT_EQ(pageload_db_file_name("..", 1), "..-1.ascension-log.sqlite3");
    // Of the dot names here, "." and ".." leave the folder while "..." is an ordinary file name.
    const struct {
        std::string name;
        bool stays;
    } names[] = {
        {"character-A b.state.sqlite3", true}, {"...", true}, {"chat-../x.state", false},
        {std::string("a\0b", 3), false},       {".", false},  {"..", false},
        {"", false},
    };
    for (const auto& n : names) EXPECT_EQ(stays_in_folder(n.name), n.stays) << show_string(n.name);
}

TEST(FileNames, ACharacterNameThatWouldLeaveTheFolderIsRefusedWithTheReason) {
    const struct {
        std::string name;
        std::string reason;
    } refused[] = {
        {"../../victim", "it contains \"/\""},
        {"a/b", "it contains \"/\""},
        {std::string("a\0b", 3), "it contains a NUL byte"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(show_string(r.name));
        const std::string expected =
            "Internal error: Invalid character name for a file name: " + show_string(r.name) + ": " + r.reason;
        // All three builders must refuse the name with the same kind and text, so a new one
        // belongs in this list.
        for (const auto& make : std::vector<std::function<std::string()>>{
                 [&] { return pageload_db_file_name(r.name, 1); }, [&] { return state_db_file_name(r.name); },
                 [&] { return chat_state_file_name(r.name); }}) {
            GrumvaleException e = test::raised(make);
            EXPECT_EQ(e.kind(), GrumvaleException::Kind::InternalError);
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

namespace {
// The counter lives outside the object, so it can still be read once the object is gone.
struct CountsDestruction {
    explicit CountsDestruction(int& count) : count_(count) {}
    ~CountsDestruction() { ++count_; }
    int& count_;
};
}  // namespace

TEST(NoDestructor, BuildsOnceAndNeverDestroys) {
    int destroyed = 0;
    {
        NoDestructor<CountsDestruction> held(destroyed);
        // Equal addresses show that the constructor argument was passed on by reference, not
        // copied.
        EXPECT_EQ(&held->count_, &destroyed);
    }
    EXPECT_EQ(destroyed, 0);
    // std::string has a destructor that is not trivial, so this holds only if the holder does not
    // run it.
    static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
}
