#pragma once
// Conversions between Lua values and JSON or XML, the stack-value members for JSON values and XML
// elements, and the text forms of both that scripts exchange.
//
// Every conversion that touches a script's values runs inside a protected call: a metamethod that
// fails, a table that contains itself, nesting past kMaxNesting or a table standing for too many
// values or too much text all end in LuaError, never in a crash or a stack overflow.
//
// Invalid UTF-8 (Lua strings are bytes) follows one policy, kept here: each invalid sequence becomes
// U+FFFD when bytes enter JSON, so no JSON value made here, nor any JSON text read here, makes a
// later dump throw.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>
#include <nlohmann/json.hpp>

#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

// Deepest nesting of tables (or JSON arrays and objects, or XML elements) converted either way; a
// conversion started from inside another on the same thread (by a script's metamethod or finaliser)
// counts the levels of the outer one too.
inline constexpr int kMaxNesting = 1000;
// Most values one Lua-to-JSON conversion makes: a table that shares sub-tables can stand for far
// more values than it holds.
inline constexpr std::size_t kMaxJsonValues = 8'000'000;
// Most bytes of strings (values and keys) one Lua-to-JSON conversion copies: a string shared by
// many entries is copied for each.
inline constexpr std::size_t kMaxJsonBytes = 256u << 20;

// Raises LuaError with the message.
[[noreturn]] void throw_lua_error(const std::string& message);

// The JSON value of the Lua value on top of the stack, which is popped (also when the conversion
// fails). nil is null; a number is an integer when it is integral (3, not 3.0), NaN and infinities
// are null; a string is cut at its first zero byte. A table whose entry 1 is not nil, or that is
// empty, is an array of its entries 1..n (n + 1 the first nil, read with gettable, so __index takes
// part); any other table is an object, whose keys must be strings, in `next` order. Any other type
// is LuaError "Unhandled type for lua_to_jsvalue: <TTYPE>".
Json lua_to_jsvalue(lua_State* L, std::size_t max_values = kMaxJsonValues, std::size_t max_bytes = kMaxJsonBytes);

// Pushes one Lua value for the JSON value: null as nil, numbers as Lua numbers, strings as bytes,
// arrays and objects as new tables (a null member leaves no entry). LuaError, with nothing pushed,
// when it nests deeper than kMaxNesting.
void push_jsvalue(lua_State* L, const Json& value);

// Pushes a table {name = <prefix:local name as written>, text = <the element's own text pieces,
// in order>, children = {<child elements converted the same way>}}; attributes are left out.
void push_xml_element(lua_State* L, const pugi::xml_node& element);

// Sets every (key, value) pair into the table on top of the stack, in order, with settable (so a
// nil value sets nothing and a later key wins); the table stays on top. Runs metamethods of that
// table: call it on a fresh table or from protected code.
template <typename K, typename V>
void push_list_as_table(lua_State* L, const std::vector<std::pair<K, V>>& pairs) {
    for (const auto& [key, value] : pairs) {
        scripting::StackValue<K>::push_value(L, key);
        scripting::StackValue<V>::push_value(L, value);
        scripting::settable(L, -3);
    }
}

// ---------------------------------------------------------------------------------------------
// Text forms

// Parses JSON text with the one UTF-8 policy of base/Json; LuaError "JSON parse error: ..." otherwise.
Json json_from_text(std::string_view text);
// Compact JSON text; integral numbers are written without ".0".
std::string json_to_text(const Json& value);
// Parses an XML document, without DTD processing or external entities (an undeclared or DTD-declared
// entity stays as written); LuaError "XML parse error: ..." for malformed text or no root element.
pugi::xml_document xml_from_text(std::string_view text);

}  // namespace grumvale::lua

namespace grumvale::scripting {

// JSON values cross into Lua only.
template <>
struct StackValue<Json> {
    static void push_value(lua_State* L, const Json& value) { lua::push_jsvalue(L, value); }
    static std::optional<Json> peek_value(lua_State*, int) {
        lua::throw_lua_error("ERROR: Attempting to peek a jsvalue from Lua");
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TTABLE; }
};

// XML elements cross into Lua only.
template <>
struct StackValue<pugi::xml_node> {
    static void push_value(lua_State* L, const pugi::xml_node& element) { lua::push_xml_element(L, element); }
    static std::optional<pugi::xml_node> peek_value(lua_State*, int) {
        lua::throw_lua_error("ERROR: Attempting to peek an Element from Lua");
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TTABLE; }
};

}  // namespace grumvale::scripting
