#include "base/Text.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/FileNames.h"
#include "base/NoDestructor.h"

using namespace grumvale;

TEST(AsciiClasses, AgreeWithTheCLocaleOnEveryByte) {
    for (int i = 0; i < 256; ++i) {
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
    EXPECT_TRUE(stays_in_folder("character-A b.state.sqlite3"));
    EXPECT_FALSE(stays_in_folder("chat-../x.state"));
    EXPECT_FALSE(stays_in_folder(std::string("a\0b", 3)));
}

namespace {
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
        EXPECT_EQ(&held->count_, &destroyed);
    }
    EXPECT_EQ(destroyed, 0);
    static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
}
