// States, stack primitives and typed stack values of the Lua binding, on real Lua states.
#include "script/LuaModded.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/Context.h"
#include "support/LuaTestState.h"

namespace grumvale::scripting {
namespace {

using test::LuaStateTest;
using T = LuaValueType;

// Checks the Lua binding from the bottom up: number codes of its enums, conversion to 32-bit
// integers, ownership of a state, the stack primitives and the typed values of StackValue. The
// first tests need no Lua state, the bare-state tests create their own, and the others share the
// fixture's L within one test. There, values stay on the stack until popped, and later indices
// count on them. The StackValue tests mostly go through two helpers that remove what they push, so
// their cases can follow each other without clearing.
TEST(LuaValueTypeTest, CodesConvertBothWaysAndUnknownCodesAreEnumError) {
    const struct {
        int code;
        LuaValueType type;
        const char* text;
    } cases[] = {
        {-1, T::TNONE, "TNONE"},         {0, T::TNIL, "TNIL"},
        {1, T::TBOOLEAN, "TBOOLEAN"},    {2, T::TLIGHTUSERDATA, "TLIGHTUSERDATA"},
        {3, T::TNUMBER, "TNUMBER"},      {4, T::TSTRING, "TSTRING"},
        {5, T::TTABLE, "TTABLE"},        {6, T::TFUNCTION, "TFUNCTION"},
        {7, T::TUSERDATA, "TUSERDATA"},  {8, T::TTHREAD, "TTHREAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_type_from_code(c.code), c.type) << c.code;
        EXPECT_EQ(value_type_code(c.type), c.code) << c.text;
        EXPECT_STREQ(value_type_text(c.type), c.text);
    }
    // All unknown codes become the one value T_ENUMERROR, so the original code is lost: 9 becomes
    // T_ENUMERROR, which converts back to -2.
    for (int code : {-2, 9, 100, -10000}) EXPECT_EQ(value_type_from_code(code), T::T_ENUMERROR) << code;
    EXPECT_EQ(value_type_code(T::T_ENUMERROR), -2);
    EXPECT_STREQ(value_type_text(T::T_ENUMERROR), "T_ENUMERROR");
}

TEST(LuaValueTypeTest, CollectorCommandsArePositionsZeroToSeven) {
    const char* names[] = {"GCSTOP",  "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                           "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};
    // The position in names is the command's number, so this checks the numbering and the texts
    // together.
    for (int n = 0; n <= 7; ++n) {
        EXPECT_EQ(gc_control_number(gc_control_from_number(n)), n);
        EXPECT_STREQ(gc_control_text(gc_control_from_number(n)), names[n]);
    }
    // Unlike an unknown type code, an unknown command has no value to stand for it and throws.
    EXPECT_THROW(gc_control_from_number(8), GrumvaleException);
    EXPECT_THROW(gc_control_from_number(-1), GrumvaleException);
}

TEST(Int32Test, RoundsHalvesToEvenAndKeepsTheLow32Bits) {
    // Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. Larger numbers wrap:
    // 2147483648 is 2^31 and becomes the smallest integer, and 4294967297 is 2^32 + 1 and leaves
    // 1. NaN and the infinities give 0.
    const struct {
        double number;
        std::int32_t expected;
    } cases[] = {
        {2.5, 2},
        {3.5, 4},
        {2.7, 3},
        {-2.5, -2},
        {0.5, 0},
        {-0.5, 0},
        {1.5, 2},
        {-3.5, -4},
        {2147483647.0, 2147483647},
        {2147483648.0, -2147483647 - 1},
        {4294967297.0, 1},
        {-4294967297.0, -1},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(number_to_int32(c.number), c.expected) << c.number;
    EXPECT_EQ(low_32_bits(4294967297LL), 1);
    // The smallest 32-bit value is written as a subtraction because 2147483648 alone does not fit
    // an int, and the minus sign is applied only afterwards.
    EXPECT_EQ(low_32_bits(2147483648LL), -2147483647 - 1);
    EXPECT_EQ(low_32_bits(-1), -1);
}

TEST(LuaStateBareTest, FreshStateIsEmptyWithAndWithoutLibraries) {
    LuaState state(newstate());
    // A borrowed pointer: state stays the owner and closes it at the end of the test.
    lua_State* L = state.get();
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(gettop(L), 0);
    openlibs(L);
    // Opening the libraries must leave nothing behind, so that callers can count their own values
    // from index 1.
    EXPECT_EQ(gettop(L), 0);
    getglobal(L, "string");
    EXPECT_EQ(type_at(L, -1), T::TTABLE);
}

// A state is closed once, by its last owner: closing releases the host functions pushed in it, so a
// token they hold shows when (and that) it happened.
TEST(LuaStateBareTest, TheOwnerClosesItsStateOnceWhenItGoes) {
    auto token = std::make_shared<int>(0);
    auto state_with_function = [&token] {
        LuaState state(newstate());
        // The host function holds a copy of token, so the use count goes up by one for as long as
        // this state is open.
        push_host_function(state.get(), [token](lua_State*) { return 0; });
        // The global keeps the function reachable; without it a collection could release the token
        // before the state is closed.
        setglobal(state.get(), "f");
        return state;
    };
    {
        LuaState first = state_with_function();
        EXPECT_EQ(token.use_count(), 2);
        // Moving hands over the state and leaves first empty. The count stays at 2, as nothing was
        // closed or copied.
        LuaState moved(std::move(first));
        EXPECT_FALSE(first);
        first.reset();  // empty: closes nothing
        EXPECT_EQ(token.use_count(), 2);

        LuaState other = state_with_function();
        // One count for the local token and one for each of the two open states.
        EXPECT_EQ(token.use_count(), 3);
        other = std::move(moved);  // the state other held is closed, the moved one kept
        EXPECT_EQ(token.use_count(), 2);
        // Finding the function again shows that the assignment closed the right state. A host
        // function is a userdata value to Lua.
        getglobal(other.get(), "f");
        EXPECT_EQ(type_at(other.get(), -1), T::TUSERDATA);
    }
    // Leaving the block closes the last state, and only the local token is left.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(LuaStateTest, TypeAtNamesEveryKindOfValue) {
    push_result("return nil, true, 1, 'x', {}, print, io.stdout, coroutine.create(function() end)", 8);
    // The chunk leaves eight values; the light userdata is pushed here.
    pushlightuserdata(L, this);
    // Full and light userdata have different types but share the name "userdata". Index 10 is just
    // above the top and 42 far beyond it; both read as no value rather than as an error.
    const struct {
        int index;
        LuaValueType type;
        const char* name;
    } cases[] = {
        {1, T::TNIL, "nil"},          {2, T::TBOOLEAN, "boolean"},  {3, T::TNUMBER, "number"},
        {4, T::TSTRING, "string"},    {5, T::TTABLE, "table"},      {6, T::TFUNCTION, "function"},
        {7, T::TUSERDATA, "userdata"}, {8, T::TTHREAD, "thread"},   {9, T::TLIGHTUSERDATA, "userdata"},
        {10, T::TNONE, "no value"},   {42, T::TNONE, "no value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(type_at(L, c.index), c.type) << c.index;
        EXPECT_STREQ(type_name(L, type_at(L, c.index)), c.name) << c.index;
    }
    EXPECT_STREQ(type_name(L, T::T_ENUMERROR), "invalid type");
}

TEST_F(LuaStateTest, TypeTestsAcceptTheirConversions) {
    push_result("return nil, false, 0, '', '10', 10, 'abc', {}", 8);
    // These tests ask whether a value can be converted, not what it is: "10" counts as a number
    // and 10 as a string. Index 9 lies above the top and only isnoneornil accepts it.
    const struct {
        int index;
        bool noneornil, number, string;
    } cases[] = {
        {1, true, false, false},   // nil
        {2, false, false, false},  // false
        {3, false, true, true},    // 0
        {4, false, false, true},   // ""
        {5, false, true, true},    // "10"
        {6, false, true, true},    // 10
        {7, false, false, true},   // "abc"
        {8, false, false, false},  // {}
        {9, true, false, false},   // no value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isnoneornil(L, c.index), c.noneornil) << c.index;
        EXPECT_EQ(isnumber(L, c.index), c.number) << c.index;
        EXPECT_EQ(isstring(L, c.index), c.string) << c.index;
    }
    EXPECT_TRUE(istable(L, 8));
    EXPECT_FALSE(istable(L, 9));
}

TEST_F(LuaStateTest, ReadersGiveZeroOrFalseForValuesTheyCannotConvert) {
    push_result("return 2.5, '7', 'abc', {}, nil, false, 0, ''", 8);
    // The half goes to the even neighbour, as in number_to_int32. The text '7' below is converted,
    // while text without a number gives 0, which a caller cannot tell from a real 0.
    EXPECT_EQ(tointeger(L, 1), 2);
    EXPECT_EQ(tointeger(L, 2), 7);
    EXPECT_EQ(tointeger(L, 3), 0);
    EXPECT_EQ(tointeger(L, 4), 0);
    EXPECT_EQ(tonumber(L, 3), 0.0);
    EXPECT_FALSE(toboolean(L, 5));
    EXPECT_FALSE(toboolean(L, 6));
    // Only nil and false are false in Lua; 0 and the empty string are true, unlike 0 in C++.
    EXPECT_TRUE(toboolean(L, 7));
    EXPECT_TRUE(toboolean(L, 8));
    EXPECT_EQ(gettop(L), 8);
}

TEST_F(LuaStateTest, PopRemovesThatManyValues) {
    push_result("return 1, 2, 3", 3);
    pop(L, 0);
    EXPECT_EQ(gettop(L), 3);
    pop(L, 2);
    EXPECT_EQ(gettop(L), 1);
    EXPECT_EQ(tointeger(L, 1), 1);
    // Takes out one value by its index, whereas pop counts values from the top.
    remove(L, 1);
    EXPECT_EQ(gettop(L), 0);
}

TEST_F(LuaStateTest, NextWalksATableAndStopsWithTheTableOnTop) {
    newtable(L);
    // A nil key starts a walk. Each call of next pops the key and pushes the following key and
    // value, or nothing at the end.
    pushnil(L);
    EXPECT_FALSE(next(L, -2));
    EXPECT_EQ(gettop(L), 1);  // the key was popped, nothing pushed
    EXPECT_EQ(type_at(L, -1), T::TTABLE);

    push_result("return {a = 1, b = 2}");
    int sum = 0, entries = 0;
    pushnil(L);
    while (next(L, -2)) {
        EXPECT_EQ(type_at(L, -2), T::TSTRING);
        // tointeger is used on the value only. The key must stay as it is, because next looks it
        // up to find the entry after it.
        sum += tointeger(L, -1);
        ++entries;
        // Removes just the value and leaves the key on top, where the next call expects it.
        pop(L, 1);
    }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(sum, 3);
    // The empty table from the first half and the table just walked; the walk itself has left
    // nothing.
    EXPECT_EQ(gettop(L), 2);
}

TEST_F(LuaStateTest, NewmetatableMakesOnceAndPushesTheSameTableAgain) {
    EXPECT_TRUE(newmetatable(L, "SomeType"));
    // The name is already taken, so nothing is created, but the existing table is still pushed.
    // Callers must therefore pop one value either way.
    EXPECT_FALSE(newmetatable(L, "SomeType"));
    EXPECT_EQ(gettop(L), 2);
    EXPECT_TRUE(rawequal(L, 1, 2));
    // The metatable is stored in the registry under its type name, which is how the second call
    // found it.
    getfield(L, registryindex, "SomeType");
    EXPECT_TRUE(rawequal(L, 1, 3));
}

TEST_F(LuaStateTest, GlobalsAndFieldsRoundTrip) {
    pushinteger(L, 5);
    setglobal(L, "five");
    push_result("return five * 2");
    EXPECT_EQ(tointeger(L, -1), 10);
    newtable(L);
    pushstring(L, "v");
    // The table lies under the value at index -2. Setting the field pops the value and leaves the
    // table on top.
    setfield(L, -2, "k");
    getfield(L, -1, "k");
    EXPECT_EQ(tostring(L, -1), "v");
    pushstring(L, "k");
    // The stack now ends with the table, "v" and the key, so the table is at -3. The key is
    // replaced by the value found, which puts two equal strings on top.
    gettable(L, -3);
    EXPECT_TRUE(rawequal(L, -1, -2));
    EXPECT_EQ(gc(L, GCCONTROL::GCCOUNT, 0) > 0, true);
}

// ---------------------------------------------------------------------------------------------
// Typed stack values

class StackValueTest : public LuaStateTest {
protected:
    // Peeks the value of a Lua expression as T; checks that the peek leaves the stack's height.
    template <typename V>
    std::optional<V> peek_expr(const std::string& expression) {
        push_result("return " + expression);
        // Taken before the peek, so that the comparison below shows the peek neither pushed nor
        // popped anything.
        const int top = gettop(L);
        std::optional<V> value = StackValue<V>::peek_value(L, -1);
        EXPECT_EQ(gettop(L), top) << expression;
        // Takes the expression's value away again, so that calls in a row do not pile up values.
        pop(L, 1);
        return value;
    }

    // Pushes the value, checks its Lua type, and peeks it back.
    template <typename V>
    std::optional<V> round_trip(const V& value) {
        StackValue<V>::push_value(L, value);
        // This holds only if the stack was empty before, so a test must pop its own values before
        // it calls round_trip.
        EXPECT_EQ(gettop(L), 1);
        std::optional<V> back = StackValue<V>::peek_value(L, -1);
        pop(L, 1);
        return back;
    }
};

TEST_F(StackValueTest, IntegerMembersReadNumbersAndNumericStrings) {
    // Text is accepted if it reads as a number, while booleans, nil and tables give no value.
    // Fractions round with halves to even, and 2^32 + 1 keeps only its low 32 bits.
    const struct {
        const char* expression;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"'42'", 42}, {"'abc'", std::nullopt}, {"true", std::nullopt}, {"nil", std::nullopt},
        {"{}", std::nullopt}, {"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"2^32 + 1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peek_expr<std::int32_t>(c.expression), c.expected) << c.expression;
        // The 64-bit member must agree with the 32-bit one: it too reads just the low 32 bits, so
        // 2^32 + 1 gives 1 here as well.
        EXPECT_EQ(peek_expr<std::int64_t>(c.expression),
                  c.expected ? std::optional<std::int64_t>(*c.expected) : std::nullopt)
            << c.expression;
    }
    EXPECT_EQ(peek_expr<double>("'2.5'"), 2.5);
    EXPECT_EQ(peek_expr<double>("'x'"), std::nullopt);
}

TEST_F(StackValueTest, AnyIntegerIsPushedAsItsLow32Bits) {
    const struct {
        std::int64_t pushed;
        double in_lua;
    } cases[] = {{4294967297LL, 1}, {2147483648LL, -2147483648.0}, {-1, -1}, {-4294967296LL, 0}};
    // The expected values are compared as doubles, which is how Lua holds numbers. 2147483648 has
    // only its top bit set and turns negative, and -4294967296 has no low bits left and becomes 0.
    for (const auto& c : cases) {
        StackValue<std::int64_t>::push_value(L, c.pushed);
        EXPECT_EQ(tonumber(L, -1), c.in_lua) << c.pushed;
        pop(L, 1);
    }
}

TEST_F(StackValueTest, BooleanAndEmptyValueAcceptOnlyTheirOwnType) {
    // Stricter than toboolean, which gives false for nil and true for 0: here both are no boolean
    // at all.
    EXPECT_EQ(peek_expr<bool>("nil"), std::nullopt);
    EXPECT_EQ(peek_expr<bool>("false"), false);
    EXPECT_EQ(peek_expr<bool>("true"), true);
    EXPECT_EQ(peek_expr<bool>("0"), std::nullopt);
    EXPECT_TRUE(peek_expr<std::monostate>("nil").has_value());
    EXPECT_FALSE(peek_expr<std::monostate>("false").has_value());
    // The stack is empty here, so index 1 holds no value. That is not the same as nil, and the
    // peek tells the two apart.
    EXPECT_FALSE(StackValue<std::monostate>::peek_value(L, 1).has_value());  // above the top
}

TEST_F(StackValueTest, TextReadsNumbersAndEveryByteWithoutChangingTheStack) {
    EXPECT_EQ(peek_expr<std::string>("3.5"), "3.5");
    EXPECT_EQ(peek_expr<std::string>("10"), "10");
    // The text is the one Lua itself makes of the number, so it need not match the way it was
    // written in the script.
    EXPECT_EQ(peek_expr<std::string>("1e100"), "1e+100");
    EXPECT_EQ(peek_expr<std::string>("{}"), std::nullopt);
    EXPECT_EQ(peek_expr<std::string>("'a\\0b'"), std::string("a\0b", 3));

    // A number read as text stays a number on the stack, so a `next` walk is not disturbed.
    pushnumber(L, 7);
    EXPECT_EQ(StackValue<std::string>::peek_value(L, -1), "7");
    EXPECT_EQ(type_at(L, -1), T::TNUMBER);
    pop(L, 1);

    push_result("return 'a\\0b'");
    // tobytestring takes the length from Lua and keeps all three bytes, while tostring stops at
    // the first zero byte. Binary data must go through the former.
    EXPECT_EQ(tobytestring(L, -1), std::string("a\0b", 3));
    EXPECT_EQ(tostring(L, -1), "a");
}

TEST_F(StackValueTest, TextReadersFailWithFixedArgumentOneText) {
    push_result("return {}");
    try {
        tobytestring(L, -1);
        FAIL() << "tobytestring of a table";
    } catch (const UserError& e) {
        // The text of the exception wraps its description in "user error (...)"; description gives
        // the inner part alone.
        EXPECT_STREQ(e.what(), "user error (bad argument #1 to 'tobytestring' (string expected))");
        EXPECT_EQ(e.description(), "bad argument #1 to 'tobytestring' (string expected)");
    }
    push_result("return 1, 2, 3, 4, nil", 5);
    try {
        // The value is at index 6, yet the message speaks of argument #1: the number is fixed and
        // says nothing about the stack index.
        tostring(L, 6);  // nil, one above the table
        FAIL() << "tostring of nil";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "user error (bad argument #1 to 'tostring' (string expected))");
    }
}

TEST_F(StackValueTest, PointersAndCFunctions) {
    int marker = 0;
    EXPECT_EQ(round_trip<void*>(&marker), &marker);
    push_result("return io.stdout");
    // A full userdata value can be read as a pointer too, and gives the same address as
    // touserdata.
    EXPECT_EQ(StackValue<void*>::peek_value(L, -1), touserdata(L, -1));
    EXPECT_NE(touserdata(L, -1), nullptr);
    // round_trip below expects an empty stack.
    pop(L, 1);
    EXPECT_EQ(peek_expr<void*>("1"), std::nullopt);

    // Without captures the lambda converts to a plain function pointer, which lua_CFunction
    // requires.
    const lua_CFunction function = [](lua_State* S) -> int {
        pushinteger(S, 99);
        return 1;
    };
    EXPECT_EQ(round_trip<lua_CFunction>(function), function);
    // A function written in Lua has no C pointer to give back, so the peek finds no value, while
    // the library function print has one.
    EXPECT_EQ(peek_expr<lua_CFunction>("function() end"), std::nullopt);
    EXPECT_NE(peek_expr<lua_CFunction>("print"), std::nullopt);
}

TEST_F(StackValueTest, EveryMemberRoundTripsAndNamesItsLuaType) {
    // The explicit length of 7 is needed because of the zero byte; without it the string would end
    // after "bytes".
    EXPECT_EQ(round_trip<std::string>(std::string("bytes\0\xff", 7)), std::string("bytes\0\xff", 7));
    EXPECT_EQ(round_trip<bool>(false), false);
    EXPECT_EQ(round_trip<std::int32_t>(-7), -7);
    // The number needs more than 32 bits, so it does not survive the trip: it comes back as
    // -1097262572.
    EXPECT_EQ(round_trip<std::int64_t>(123456789012LL), low_32_bits(123456789012LL));
    EXPECT_EQ(round_trip<double>(0.25), 0.25);
    EXPECT_TRUE(round_trip<std::monostate>({}).has_value());

    EXPECT_EQ(StackValue<std::monostate>::value_type(), T::TNIL);
    // Pointers report the type of full userdata, not TLIGHTUSERDATA.
    EXPECT_EQ(StackValue<void*>::value_type(), T::TUSERDATA);
    EXPECT_EQ(StackValue<std::string>::value_type(), T::TSTRING);
    EXPECT_EQ(StackValue<bool>::value_type(), T::TBOOLEAN);
    EXPECT_EQ(StackValue<lua_CFunction>::value_type(), T::TFUNCTION);
    // The integer and floating-point members share one Lua type, so value_type alone cannot tell
    // them apart.
    EXPECT_EQ(StackValue<std::int32_t>::value_type(), T::TNUMBER);
    EXPECT_EQ(StackValue<std::int64_t>::value_type(), T::TNUMBER);
    EXPECT_EQ(StackValue<double>::value_type(), T::TNUMBER);
}

}  // namespace
}  // namespace grumvale::scripting
