// Conversions between Lua values and JSON or XML, both ways, including scripts' hostile tables.
#include "script/Conversions.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Context.h"
#include "script/LuaModded.h"
#include "support/LuaTestState.h"

namespace grumvale::lua {
namespace {

using namespace scripting;
using test::LuaStateTest;

// The helpers share one Lua stack. push_result leaves an expression's value on top, lua_to_jsvalue
// takes it off again, and the helpers that inspect the stack clear it before they return, so one
// case in a loop can't disturb the next.
class ConversionsTest : public LuaStateTest {
protected:
    // The JSON text of a Lua expression's value.
    std::string to_json(const std::string& expression, std::size_t max_values = kMaxJsonValues,
                        std::size_t max_bytes = kMaxJsonBytes) {
        // The expression is put behind "return", so whatever is passed must be a single Lua
        // expression. Cases that need statements wrap them in a function called on the spot.
        push_result("return " + expression);
        return json_to_text(lua_to_jsvalue(L, max_values, max_bytes));
    }

    // The display text of the LuaError that converting the expression gives; the value is popped.
    std::string to_json_error(const std::string& expression, std::size_t max_values = kMaxJsonValues,
                              std::size_t max_bytes = kMaxJsonBytes) {
        // The sentinel lies below the value under test. A failed conversion that pops too little
        // leaves the top above 1, and one that pops too much takes the sentinel away, so the two
        // checks after the catch find either mistake.
        pushstring(L, "sentinel");
        push_result("return " + expression);
        std::string text;
        try {
            lua_to_jsvalue(L, max_values, max_bytes);
            // ADD_FAILURE records the failure and carries on, so the stack is still checked and
            // cleared. FAIL would not compile here, since it returns without a value from a
            // function that returns a string.
            ADD_FAILURE() << "no error for " << expression;
        } catch (const GrumvaleException& e) {
            EXPECT_EQ(e.kind(), GrumvaleException::Kind::LuaError);
            text = e.what();
        }
        EXPECT_EQ(gettop(L), 1) << expression;
        EXPECT_EQ(tostring(L, 1), "sentinel");
        // The callers loop over many expressions, and the check for a top of 1 holds only if the
        // next call starts with an empty stack.
        settop(L, 0);
        return text;
    }

    // Pushes the JSON as the global v and evaluates a Lua condition over it.
    bool check_pushed(const Json& value, const std::string& condition) {
        // Exactly one value must be pushed whatever the JSON is, null included: it arrives as a
        // nil that takes a stack slot. setglobal then pops it, so the condition runs with nothing
        // else on the stack.
        push_jsvalue(L, value);
        EXPECT_EQ(gettop(L), 1);
        setglobal(L, "v");
        push_result("return " + condition);
        const bool ok = toboolean(L, -1);
        settop(L, 0);
        return ok;
    }
};

// The innermost empty table counts as a level too, so the result is wraps + 1 levels deep: 3 wraps
// give [[[[]]]] in JSON. Tests at the nesting bound depend on this difference of one.
std::string nested_lua_tables(int wraps) {
    return "(function() local t = {} for i = 1, " + std::to_string(wraps) + " do t = {t} end return t end)()";
}

// Here depth is the exact number of levels, the innermost array being empty: depth 3 gives [[[]]].
std::string nested_json_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ConversionsTest, LuaValuesBecomeJson) {
    // A table with an entry at 1 becomes an array that ends at the first nil, so {1, nil, 3} gives
    // [1] and the x of {10, 20, x = 1} is dropped. An empty table becomes an array as well. NaN
    // and infinity have no JSON form and become null. Strings and keys end at a zero byte, and a
    // byte that isn't valid UTF-8 is replaced by U+FFFD, the bytes EF BF BD.
    const struct {
        const char* expression;
        const char* json;
    } cases[] = {
        {"{}", "[]"},
        {"{1, 2, 3}", "[1,2,3]"},
        {"{1, nil, 3}", "[1]"},
        {"{10, 20, x = 1}", "[10,20]"},
        {"{a = 1}", R"({"a":1})"},
        {"{x = {}}", R"({"x":[]})"},
        {"{a = {b = {true, false}}}", R"({"a":{"b":[true,false]}})"},
        {"3", "3"},
        {"3.0", "3"},
        {"-0", "0"},
        {"0.5", "0.5"},
        {"2^53", "9007199254740992"},
        {"1e300", "1e+300"},
        {"0/0", "null"},
        {"1/0", "null"},
        {"true", "true"},
        {"nil", "null"},
        {"'a\\0b'", R"("a")"},
        {"{['k\\0x'] = 1}", R"({"k":1})"},
        {"'caf\\195\\169'", "\"caf\xC3\xA9\""},
        {"'bad \\255 byte'", "\"bad \xEF\xBF\xBD byte\""},
        {"{['\\255'] = 'x'}", "{\"\xEF\xBF\xBD\":\"x\"}"},
        {"'quote \" and \\\\'", R"("quote \" and \\")"},
        // Shared, not cyclic: converted twice.
        {"(function() local s = {1} return {s, s} end)()", "[[1],[1]]"},
        // Entries are read with gettable, so __index takes part.
        {"setmetatable({}, {__index = function(t, i) if i <= 2 then return i * 10 end end})", "[10,20]"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.expression), c.json) << c.expression;
    // to_json never clears the stack itself, so an empty stack after the loop shows that the
    // conversions popped their operands.
    EXPECT_EQ(gettop(L), 0);
}

TEST_F(ConversionsTest, ObjectsKeepEveryStringKey) {
    const Json converted = [&] {
        push_result("return {a = 1, b = 'two', c = {3}, [''] = false}");
        return lua_to_jsvalue(L);
    }();
    // Lua visits string keys in no fixed order, so comparing text would depend on how the table
    // was hashed. Parsing both sides into nlohmann::json, which compares objects by their members,
    // removes the order from the comparison.
    EXPECT_EQ(nlohmann::json::parse(json_to_text(converted)),
              nlohmann::json::parse(R"({"a":1,"b":"two","c":[3],"":false})"));
}

// Keys cut at a zero byte or repaired to valid UTF-8 may equal another key: the two become one member
// (holding one of their values); every other key stays a member of its own.
TEST_F(ConversionsTest, RepairedKeysMergeWithTheirEqualsAmongManyPlainOnes) {
    // The C++ literal is raw, so Lua itself decodes \0 and \255. The loop sets 9000 distinct Lua
    // keys: for i = 1 they are k1, k1 with a zero byte and "cut" behind it, and u1 with an invalid
    // byte at its end.
    push_result(R"(return (function()
        local t = {}
        for i = 1, 3000 do
            t['k' .. i] = i
            t['k' .. i .. '\0cut'] = -i
            t['u' .. i .. '\255'] = i
        end
        return t
    end)())");
    const Json converted = lua_to_jsvalue(L);
    ASSERT_TRUE(converted.is_object());
    // Cutting at the zero byte makes 3000 pairs of k keys equal, leaving 3000 members; the 3000
    // repaired u keys stay distinct. 9000 keys thus become 6000 members.
    EXPECT_EQ(converted.size(), 6000u);
    for (int i = 1; i <= 3000; ++i) {
        const std::string n = std::to_string(i);
        // The member must be known to exist before the lookup on the const value below, which
        // can't insert a missing one.
        ASSERT_TRUE(converted.contains("k" + n)) << n;
        const auto k = converted["k" + n].get<int>();
        // Which of the two merged entries wins depends on Lua's traversal order, so i and -i are
        // both accepted.
        EXPECT_TRUE(k == i || k == -i) << n << ": " << k;
        // The fallback 0 can't pass for a real value because i starts at 1, so a missing member
        // fails the comparison.
        EXPECT_EQ(converted.value("u" + n + "\xEF\xBF\xBD", 0), i) << n;
    }
}

TEST_F(ConversionsTest, UnconvertibleValuesAreLuaErrors) {
    // The messages are compared whole, so changing the wording or the bound's place in it breaks
    // these cases.
    const std::string too_deep = "Lua error: Tables nested deeper than " + std::to_string(kMaxNesting) +
                                 " levels cannot be converted to JSON";
    const std::string cyclic = "Lua error: A table that contains itself cannot be converted to JSON";
    // An unsupported value gives the same message at the top level as inside a table. A cycle is
    // found through tables in between, as in t[1] = {{t}}, and is reported as a cycle, not as
    // excessive depth. nested_lua_tables(kMaxNesting) has one level too many. The level 0 passed
    // to error() keeps Lua from adding a position, so the text from __index can be compared
    // exactly.
    const struct {
        std::string expression;
        std::string message;
    } cases[] = {
        {"{[2] = 1}", "Lua error: JSON object keys must be strings, got type: TNUMBER"},
        {"{[true] = 1}", "Lua error: JSON object keys must be strings, got type: TBOOLEAN"},
        {"{[{}] = 1}", "Lua error: JSON object keys must be strings, got type: TTABLE"},
        {"{f = print}", "Lua error: Unhandled type for lua_to_jsvalue: TFUNCTION"},
        {"print", "Lua error: Unhandled type for lua_to_jsvalue: TFUNCTION"},
        {"io.stdout", "Lua error: Unhandled type for lua_to_jsvalue: TUSERDATA"},
        {"{coroutine.create(function() end)}", "Lua error: Unhandled type for lua_to_jsvalue: TTHREAD"},
        {"(function() local t = {} t.self = t return t end)()", cyclic},
        {"(function() local t = {} t[1] = {{t}} return t end)()", cyclic},
        {nested_lua_tables(kMaxNesting), too_deep},
        {"setmetatable({}, {__index = function() error('index refused', 0) end})", "Lua error: index refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_error(c.expression), c.message) << c.expression;

    // With nothing on the stack.
    try {
        // The stack is empty here, so there is no value to convert or pop; the type of an absent
        // slot, TNONE, is reported like other unsupported types.
        lua_to_jsvalue(L);
        FAIL() << "no error";
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Lua error: Unhandled type for lua_to_jsvalue: TNONE");
    }
}

TEST_F(ConversionsTest, NestingUpToTheBoundConverts) {
    // kMaxNesting - 1 wraps plus the innermost table make exactly kMaxNesting levels, so the bound
    // is inclusive. One wrap more is the too_deep case above.
    const std::string json = to_json(nested_lua_tables(kMaxNesting - 1));
    EXPECT_EQ(json, nested_json_arrays(kMaxNesting));
}

TEST_F(ConversionsTest, TablesStandingForTooManyValuesAreLuaErrors) {
    // 2^20 leaves from 21 tables, and an __index that never ends an array.
    const std::string expected = "Lua error: Too many values for lua_to_jsvalue (more than 10000)";
    // Each round refers to the previous table twice, so 20 rounds stand for 2^20 = 1048576 leaves,
    // though the nesting is only 21 levels and nothing is cyclic. Neither of those checks would
    // stop it; the count of converted values does.
    EXPECT_EQ(to_json_error("(function() local t = {1} for i = 1, 20 do t = {t, t} end return t end)()", 10000),
              expected);
    // This array has no nil to end it, so without the count the conversion would never finish.
    EXPECT_EQ(to_json_error("setmetatable({}, {__index = function() return 1 end})", 10000), expected);
    // Three wraps make four tables, and a limit of 4 lets them through: tables count as values
    // themselves, and reaching the limit exactly is allowed.
    EXPECT_EQ(to_json(nested_lua_tables(3), 4), "[[[[]]]]");
}

TEST_F(ConversionsTest, TablesStandingForTooMuchTextAreLuaErrors) {
    // One string shared by many entries, or many long keys: each becomes a copy in the JSON value.
    const std::string expected = "Lua error: Too much text for lua_to_jsvalue (more than 10000 bytes)";
    // Lua stores the 1000-byte string once, but 100 entries would become 100 copies, 100000 bytes
    // of JSON text. The count of values, about a hundred, is far too low to catch this.
    EXPECT_EQ(to_json_error("(function() local s = string.rep('x', 1000) local t = {} "
                            "for i = 1, 100 do t[i] = s end return t end)()",
                            kMaxJsonValues, 10000),
              expected);
    // Keys count as text too: 20 keys of 1001 or 1002 bytes come to about 20000 bytes, while the
    // values are mere booleans.
    EXPECT_EQ(to_json_error("(function() local t = {} for i = 1, 20 do t[string.rep('k', 1000) .. i] = true end "
                            "return t end)()",
                            kMaxJsonValues, 10000),
              expected);
    // The strings abc, de and f add up to 3 + 2 + 1 = 6 bytes, exactly the limit. Quotes, brackets
    // and commas of the written JSON aren't counted.
    EXPECT_EQ(to_json("{'abc', {de = 'f'}}", kMaxJsonValues, 6), R"(["abc",{"de":"f"}])");
}

TEST_F(ConversionsTest, ConversionsStartedInsideAnotherShareTheNestingBound) {
    // The lambda declares no parameters because lua_to_jsvalue reads the top of the stack, where
    // the script's last argument lies.
    register_host_function(L, "to_json", [this]() { return json_to_text(lua_to_jsvalue(L)); });
    register_host_function(L, "from_json", [](std::string text) { return json_from_text(text); });
    // This one is a plain host function that returns its number of results. The document is
    // destroyed when the lambda ends, so the Lua tables have to be complete by then and can't
    // refer back to its nodes.
    push_host_function(L, [](lua_State* S) {
        const pugi::xml_document document = xml_from_text(tobytestring(S, 1));
        push_xml_element(S, document.document_element());
        return 1;
    });
    setglobal(L, "from_xml");
    // The innermost of `outer` nested tables converts `inside` from its __index while the outer
    // conversion holds its levels.
    const std::string json_deep = "Lua error: Lua error: JSON nested deeper than " + std::to_string(kMaxNesting) +
                                  " levels cannot be converted to a Lua table";
    // The prefix appears twice because two conversions fail in turn: the inner one raises its
    // display text, prefix included, as a Lua error, and the outer one reports that as a LuaError
    // of its own.
    const std::string xml_deep = "Lua error: Lua error: XML nested deeper than " + std::to_string(kMaxNesting) +
                                 " levels cannot be converted to a Lua table";
    const std::string tables_deep = "Lua error: Lua error: Tables nested deeper than " +
                                    std::to_string(kMaxNesting) + " levels cannot be converted to JSON";
    // With outer 499 the outer conversion holds 500 levels when __index runs. An inner table of
    // 301 levels brings the sum to 801, which is allowed; one of 601 brings it to 1101, which is
    // refused although it would pass alone. In the last case the inner table has the same
    // metatable, so each conversion would start another one.
    const struct {
        int outer;
        std::string inside;
        std::string error;  // empty: converts
    } cases[] = {
        {499, "to_json(deep(300, {}))", ""},
        {499, "to_json(deep(600, {}))", tables_deep},
        {499, "from_json(string.rep('[', 300) .. string.rep(']', 300))", ""},
        {499, "from_json(string.rep('[', 600) .. string.rep(']', 600))", json_deep},
        {499, "from_xml(string.rep('<a>', 300) .. string.rep('</a>', 300))", ""},
        {499, "from_xml(string.rep('<a>', 600) .. string.rep('</a>', 600))", xml_deep},
        // Each conversion within the bound on its own, recursing until the C stack would run out.
        {990, "to_json(deep(990, setmetatable({}, mt)))", tables_deep},
    };
    for (const auto& c : cases) {
        // mt and deep are locals declared before the __index function, so the inside expression
        // can use both. Its result is thrown away; __index returns 'done' for entry 1 and nil for
        // entry 2, which ends the innermost array after one element.
        const std::string chunk =
            "local function deep(n, inner) local t = inner for i = 1, n do t = {t} end return t end "
            "local mt = {} mt.__index = function(t, i) if i == 1 then local v = " +
            c.inside + " return 'done' end end return to_json(deep(" + std::to_string(c.outer) +
            ", setmetatable({}, mt)))";
        if (c.error.empty()) {
            push_result(chunk);
            // The outer wraps and the innermost table each give a bracket, so 499 wraps show as
            // 500 brackets on either side of "done".
            EXPECT_EQ(tostring(L, -1), std::string(c.outer + 1, '[') + "\"done\"" + std::string(c.outer + 1, ']'))
                << c.inside;
            settop(L, 0);
        } else {
            EXPECT_EQ(error_of(chunk), c.error) << c.inside;
        }
    }
}

TEST_F(ConversionsTest, TableToJsonInsideAHostFunctionFailsWithTheDisplayText) {
    // As a script function would: the value on top (the last argument) is converted.
    register_host_function(L, "to_json", [this]() { return json_to_text(lua_to_jsvalue(L)); });
    // The first argument stays below the table and has no effect on the result.
    push_result("return to_json('ignored', {x = {1, 2}})");
    EXPECT_EQ(tostring(L, -1), R"({"x":[1,2]})");
    // Only one conversion fails here, so the prefix appears once, unlike in the nested cases.
    EXPECT_EQ(error_of("return to_json({[2] = 1})"), "Lua error: JSON object keys must be strings, got type: TNUMBER");
}

// ---------------------------------------------------------------------------------------------
// JSON to Lua

TEST_F(ConversionsTest, JsonValuesBecomeLuaValues) {
    // A null sets nothing, leaving a hole in an array or no key in an object. With a hole at 2,
    // Lua may give the length as 1 or 3, so only 2 is ruled out. Numbers become doubles: 2^64 - 1
    // rounds to 2^64, and -(2^53 + 1) lies halfway between two doubles and rounds to -2^53. Unlike
    // in the other direction, a zero byte inside a string is kept.
    const struct {
        const char* json;
        const char* condition;
    } cases[] = {
        {"[1, null, 3]", "v[1] == 1 and v[2] == nil and v[3] == 3 and #v ~= 2"},
        {R"({"a": null})", "next(v) == nil"},
        {R"({"a": 1, "a": 2})", "v.a == 2"},
        {"7", "v == 7 and type(v) == 'number'"},
        {"0.25", "v == 0.25"},
        {"18446744073709551615", "v == 2^64"},
        {"-9007199254740993", "v == -2^53"},
        {"[[1, [2]], []]", "v[1][1] == 1 and v[1][2][1] == 2 and next(v[2]) == nil"},
        {"{}", "type(v) == 'table' and next(v) == nil"},
        {"[]", "type(v) == 'table' and next(v) == nil"},
        {"null", "v == nil"},
        {"true", "v == true"},
        {R"({"k": "a\u0000b"})", "v.k == 'a\\0b' and #v.k == 3"},
        {R"({"x": {"y": [false]}})", "v.x.y[1] == false"},
        {R"("caf\u00e9")", "v == 'caf\\195\\169'"},
    };
    for (const auto& c : cases) EXPECT_TRUE(check_pushed(json_from_text(c.json), c.condition)) << c.json;
}

TEST_F(ConversionsTest, ListsSetPairsInOrderSoTheLaterKeyWins) {
    newtable(L);
    // The pairs go into the table already on the stack, so the top stays at 1. The null for b
    // leaves no key, and the second a replaces the first, which leaves one entry in all.
    push_list_as_table<std::string, Json>(L, {{"a", 1}, {"b", nullptr}, {"a", "second"}});
    EXPECT_EQ(gettop(L), 1);
    setglobal(L, "v");
    push_result("local n = 0 for _ in pairs(v) do n = n + 1 end return n == 1 and v.a == 'second'");
    EXPECT_TRUE(toboolean(L, -1));
}

TEST_F(ConversionsTest, DeepJsonIsRefusedBeforeAnythingIsPushed) {
    // Exactly kMaxNesting levels still convert, so the loop below starts at the first depth that
    // is refused.
    EXPECT_TRUE(check_pushed(json_from_text(nested_json_arrays(kMaxNesting)), "type(v[1][1]) == 'table'"));
    // Both depths get through json_from_text, so the refusal comes from push_jsvalue and not from
    // the parser.
    for (int depth : {kMaxNesting + 1, kMaxJsonNesting}) {
        const Json deep = json_from_text(nested_json_arrays(depth));
        try {
            push_jsvalue(L, deep);
            FAIL() << "no error at depth " << depth;
        } catch (const GrumvaleException& e) {
            EXPECT_EQ(std::string(e.what()), "Lua error: JSON nested deeper than " + std::to_string(kMaxNesting) +
                                                 " levels cannot be converted to a Lua table");
        }
        // A refusal must leave no half-built tables behind; otherwise a caller that catches the
        // error would go on with a shifted stack.
        EXPECT_EQ(gettop(L), 0);
    }
}

TEST_F(ConversionsTest, JsonAndXmlValuesCannotBePeekedFromLua) {
    push_result("return {}");
    try {
        StackValue<Json>::peek_value(L, -1);
        FAIL() << "peeked a JSON value";
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Lua error: ERROR: Attempting to peek a jsvalue from Lua");
    }
    try {
        StackValue<pugi::xml_node>::peek_value(L, -1);
        FAIL() << "peeked an XML element";
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Lua error: ERROR: Attempting to peek an Element from Lua");
    }
    // Although these types can't be read from Lua, they still report TTABLE, the type that pushing
    // an object, an array or an element produces.
    EXPECT_EQ(StackValue<Json>::value_type(), LuaValueType::TTABLE);
    EXPECT_EQ(StackValue<pugi::xml_node>::value_type(), LuaValueType::TTABLE);

    // As host function arguments and results.
    register_host_function(L, "takes_json", [](Json) { return true; });
    register_host_function(L, "gives_json", []() { return json_from_text(R"({"n": [5]})"); });
    EXPECT_EQ(error_of("takes_json({})"), "Lua error: ERROR: Attempting to peek a jsvalue from Lua");
    push_result("return gives_json().n[1]");
    EXPECT_EQ(tointeger(L, -1), 5);
}

// ---------------------------------------------------------------------------------------------
// XML to Lua and the text forms

TEST_F(ConversionsTest, XmlElementsBecomeNameTextAndChildren) {
    // The text field joins the element's own text pieces, here x and y, and leaves out the text of
    // its children. CDATA counts as text, comments don't, and whitespace between children is kept,
    // which gives the two spaces. Attributes are dropped, so the table has just the three fields
    // name, text and children, and children is an empty table when there are none.
    const struct {
        const char* xml;
        const char* condition;
    } cases[] = {
        {R"(<r a="1">x<c/>y</r>)",
         "v.name == 'r' and v.text == 'xy' and #v.children == 1 and v.children[1].name == 'c' and "
         "v.children[1].text == '' and next(v.children[1].children) == nil"},
        {R"(<p:q xmlns:p="urn:x"/>)", "v.name == 'p:q' and v.text == '' and next(v.children) == nil"},
        {"<r>a&amp;b<![CDATA[<raw>]]><!-- note -->&#65;</r>", "v.text == 'a&b<raw>A'"},
        {"<r> <a>inner</a> </r>", "v.text == '  ' and v.children[1].text == 'inner'"},
        {"<r><a/><b/><a/></r>", "v.children[1].name == 'a' and v.children[2].name == 'b' and v.children[3].name == 'a'"},
        {R"(<r a="1" b="2">t</r>)", "(function() local n = 0 for _ in pairs(v) do n = n + 1 end return n end)() == 3"},
        // No DTD processing: declared entities, internal or external, are not expanded.
        {R"(<!DOCTYPE r [<!ENTITY e "boom">]><r>&e;</r>)", "v.text == '&e;'"},
        {R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r>&e;</r>)", "v.text == '&e;'"},
    };
    for (const auto& c : cases) {
        const pugi::xml_document document = xml_from_text(c.xml);
        // The element is only a handle into the document, so the document has to stay alive while
        // the tables are built.
        push_xml_element(L, document.document_element());
        ASSERT_EQ(gettop(L), 1) << c.xml;
        setglobal(L, "v");
        push_result(std::string("return ") + c.condition);
        EXPECT_TRUE(toboolean(L, -1)) << c.xml;
        settop(L, 0);
    }
}

TEST_F(ConversionsTest, BadOrTooDeepXmlIsALuaError) {
    // In order: a closing tag that doesn't match, no input, text without an element, and an
    // attribute without a value.
    for (const char* text : {"<r><unclosed></r>", "", "just text", "<r attr=></r>"}) {
        try {
            xml_from_text(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const GrumvaleException& e) {
            // rfind with start position 0 can match only at the beginning, so this tests the
            // prefix. What follows is the parser's own description and is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Lua error: XML parse error: ", 0), 0u) << e.what();
        }
    }
    std::string deep;
    // The loops run from 0 to kMaxNesting inclusive, making kMaxNesting + 1 nested elements, one
    // too many. Parsing them succeeds; only the push to Lua is refused.
    for (int i = 0; i <= kMaxNesting; ++i) deep += "<a>";
    for (int i = 0; i <= kMaxNesting; ++i) deep += "</a>";
    const pugi::xml_document document = xml_from_text(deep);
    EXPECT_THROW(push_xml_element(L, document.document_element()), GrumvaleException);
    EXPECT_EQ(gettop(L), 0);
    // Starting from the first child leaves out the root and with it one level, so the same
    // document now converts. Depth is thus counted from the element passed in, not from the
    // document.
    push_xml_element(L, document.document_element().first_child());  // exactly at the bound
    EXPECT_EQ(gettop(L), 1);
}

// Parsing and writing JSON text needs no Lua state, hence a plain TEST without the fixture, though
// failures are still reported as Lua errors.
TEST(JsonTextTest, ParsesWithRepairAndWritesIntegralNumbersPlainly) {
    EXPECT_EQ(json_from_text("{\"k\": \"a\xFF\"}")["k"], "a\xEF\xBF\xBD");
    for (const char* text : {"", "{", "[1,]", "nul"}) {
        try {
            json_from_text(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const GrumvaleException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Lua error: JSON parse error: ", 0), 0u) << e.what();
        }
    }
    Json value = Json::object();
    value["n"] = 3;
    value["f"] = 0.1;
    value["s"] = "bad \xFF";
    // Members are written in the order they were added: sorted keys would put f before n. The
    // invalid byte was stored unchecked in the value and is repaired only now, on writing.
    EXPECT_EQ(json_to_text(value), "{\"n\":3,\"f\":0.1,\"s\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace grumvale::lua
