#include "script/Conversions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "base/Json.h"

namespace grumvale::lua {

using scripting::LuaValueType;

void throw_lua_error(const std::string& message) { throw LuaError(message); }

// ---------------------------------------------------------------------------------------------
// UTF-8 (the one policy lives in base/Json)


// ---------------------------------------------------------------------------------------------
// Lua to JSON

namespace {

// A Lua string as JSON text: cut at its first zero byte, invalid UTF-8 repaired. `changed` tells
// whether the bytes were altered, so two different Lua keys may have become equal.
std::string json_string_at(lua_State* L, int index, bool& changed) {
    std::string bytes = scripting::tobytestring(L, index);
    changed = false;
    const auto zero = bytes.find('\0');
    if (zero != std::string::npos) {
        bytes.resize(zero);
        changed = true;
    }
    if (!valid_utf8(bytes)) {
        bytes = repair_utf8(bytes);
        changed = true;
    }
    return bytes;
}

// Levels of nesting being converted on this thread, by every conversion in progress. A script can
// start a conversion from inside another (a metamethod or a finaliser calling a script function), and
// all of them recurse on the one C stack, so the bound holds for their sum.
thread_local int active_nesting = 0;

class NestingLevels {
public:
    explicit NestingLevels(int levels) : levels_(levels) { active_nesting += levels_; }
    ~NestingLevels() { active_nesting -= levels_; }
    NestingLevels(const NestingLevels&) = delete;
    NestingLevels& operator=(const NestingLevels&) = delete;

private:
    int levels_;
};

Json json_number(double number) {
    if (!std::isfinite(number)) return nullptr;
    if (number == std::trunc(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
        return static_cast<std::int64_t>(number);
    return number;
}

// One conversion of a script's value; runs inside a protected call.
class JsonBuilder {
public:
    JsonBuilder(lua_State* L, std::size_t max_values, std::size_t max_bytes)
        : L_(L), max_values_(max_values), max_bytes_(max_bytes) {}

    // The value on top of the stack, which is popped.
    Json value() {
        if (++count_ > max_values_)
            throw_lua_error("Too many values for lua_to_jsvalue (more than " + std::to_string(max_values_) + ")");
        const LuaValueType type = scripting::type_at(L_, -1);
        Json result;
        switch (type) {
        case LuaValueType::TNIL: break;
        case LuaValueType::TBOOLEAN: result = scripting::toboolean(L_, -1); break;
        case LuaValueType::TNUMBER: result = json_number(scripting::tonumber(L_, -1)); break;
        case LuaValueType::TSTRING: {
            bool changed = false;
            result = text(json_string_at(L_, -1, changed));
            break;
        }
        case LuaValueType::TTABLE: result = table(); break;
        default: throw_lua_error(std::string("Unhandled type for lua_to_jsvalue: ") + scripting::value_type_text(type));
        }
        scripting::pop(L_, 1);
        return result;
    }

private:
    // Counts a string's bytes: one string shared by many entries becomes a copy in each.
    std::string text(std::string bytes) {
        bytes_ += bytes.size();
        if (bytes_ > max_bytes_)
            throw_lua_error("Too much text for lua_to_jsvalue (more than " + std::to_string(max_bytes_) + " bytes)");
        return bytes;
    }

    // The table on top, which stays.
    Json table() {
        if (active_nesting >= kMaxNesting)
            throw_lua_error("Tables nested deeper than " + std::to_string(kMaxNesting) +
                            " levels cannot be converted to JSON");
        const void* identity = scripting::topointer(L_, -1);
        if (std::find(path_.begin(), path_.end(), identity) != path_.end())
            throw_lua_error("A table that contains itself cannot be converted to JSON");
        if (!scripting::checkstack(L_, 4)) throw_lua_error("Lua stack overflow while converting a table to JSON");
        const NestingLevels level(1);
        path_.push_back(identity);
        Json result = is_array() ? array() : object();
        path_.pop_back();
        return result;
    }

    // Entry 1 is not nil, or the table is empty.
    bool is_array() {
        scripting::pushinteger(L_, 1);
        scripting::gettable(L_, -2);
        const bool first_missing = scripting::isnoneornil(L_, -1);
        scripting::pop(L_, 1);
        if (!first_missing) return true;
        scripting::pushnil(L_);
        if (!scripting::next(L_, -2)) return true;
        scripting::pop(L_, 2);
        return false;
    }

    Json array() {
        Json result = Json::array();
        for (std::int32_t i = 1;; ++i) {
            scripting::pushinteger(L_, i);
            scripting::gettable(L_, -2);
            if (scripting::isnoneornil(L_, -1)) {
                scripting::pop(L_, 1);
                break;
            }
            result.push_back(value());
        }
        return result;
    }

    Json object() {
        Json result = Json::object();
        // The members as the plain vector under the ordered map, to append and index without a search.
        auto& members = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
        // Lua keys are unique, so members are appended without a search until a key had to be
        // altered and might now equal another. From then on a hash index of the members finds an
        // equal key (its member takes the later value), keeping the conversion linear.
        std::unordered_map<std::string, std::size_t> index;
        bool search = false;
        scripting::pushnil(L_);
        while (scripting::next(L_, -2)) {
            const LuaValueType key_type = scripting::type_at(L_, -2);
            if (key_type != LuaValueType::TSTRING)
                throw_lua_error(std::string("JSON object keys must be strings, got type: ") +
                                scripting::value_type_text(key_type));
            bool changed = false;
            std::string key = text(json_string_at(L_, -2, changed));
            if (changed && !search) {
                search = true;
                index.reserve(members.size() * 2);
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
            }
            Json member = value();  // pops the value, leaving the key for `next`
            if (search) {
                auto [at, added] = index.try_emplace(key, members.size());
                if (!added) {
                    members[at->second].second = std::move(member);
                    continue;
                }
            }
            members.emplace_back(std::move(key), std::move(member));
        }
        return result;
    }

    lua_State* L_;
    std::size_t max_values_;
    std::size_t max_bytes_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::vector<const void*> path_;  // the tables being converted, outermost first
};

}  // namespace

Json lua_to_jsvalue(lua_State* L, std::size_t max_values, std::size_t max_bytes) {
    if (scripting::gettop(L) == 0) throw_lua_error("Unhandled type for lua_to_jsvalue: TNONE");
    Json result;
    // A script's table may run metamethods, or change under `next`: convert under protection.
    scripting::protected_host_action(
        L, 1, 0, [&](lua_State* S) { result = JsonBuilder(S, max_values, max_bytes).value(); });
    return result;
}

// ---------------------------------------------------------------------------------------------
// JSON to Lua

namespace {

// The nesting of arrays and objects (0 for a scalar), or limit + 1 once it exceeds the limit.
int json_depth(const Json& value, int limit) {
    if (!value.is_structured()) return 0;
    if (limit <= 0) return 1;
    int deepest = 0;
    for (const auto& element : value) {
        deepest = std::max(deepest, json_depth(element, limit - 1));
        if (deepest >= limit) break;
    }
    return deepest + 1;
}

void push_json(lua_State* L, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: scripting::pushnil(L); break;
    case Json::value_t::boolean: scripting::pushboolean(L, value.get<bool>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: scripting::pushnumber(L, value.get<double>()); break;
    case Json::value_t::string: scripting::pushstring(L, value.get_ref<const std::string&>()); break;
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        scripting::pushbytestring(L, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        break;
    }
    case Json::value_t::array: {
        // Fresh tables have no metatable, so raw sets are the same as settable, only faster.
        scripting::createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), 1u << 26)), 0);
        std::int32_t key = 1;
        for (const auto& element : value) {
            push_json(L, element);
            scripting::rawseti(L, -2, key++);
        }
        break;
    }
    case Json::value_t::object: {
        scripting::createtable(L, 0, static_cast<int>(std::min<std::size_t>(value.size(), 1u << 26)));
        for (const auto& [key, member] : value.items()) {
            scripting::pushstring(L, key);
            push_json(L, member);
            scripting::rawset(L, -3);
        }
        break;
    }
    }
}

int xml_depth(const pugi::xml_node& element, int limit) {
    if (limit <= 0) return 1;
    int deepest = 0;
    for (const auto& child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        deepest = std::max(deepest, xml_depth(child, limit - 1));
        if (deepest >= limit) break;
    }
    return deepest + 1;
}

void push_element(lua_State* L, const pugi::xml_node& element) {
    scripting::createtable(L, 0, 3);
    scripting::pushstring(L, "name");
    scripting::pushstring(L, element.name());
    scripting::rawset(L, -3);
    std::string text;
    int child_count = 0;
    for (const auto& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
        if (child.type() == pugi::node_element) ++child_count;
    }
    scripting::pushstring(L, "text");
    scripting::pushstring(L, text);
    scripting::rawset(L, -3);
    scripting::pushstring(L, "children");
    scripting::createtable(L, child_count, 0);
    std::int32_t key = 1;
    for (const auto& child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        push_element(L, child);
        scripting::rawseti(L, -2, key++);
    }
    scripting::rawset(L, -3);
}

// Stack slots needed to build nesting of the given depth: per level of JSON a table and a key, per
// level of XML an element's table, the "children" key and the children table; and some room.
int json_stack_need(int depth) { return 2 * depth + 8; }
int xml_stack_need(int depth) { return 3 * depth + 8; }

}  // namespace

void push_jsvalue(lua_State* L, const Json& value) {
    // The allocations below can run a script's finaliser, which can start another conversion.
    const int room = kMaxNesting - active_nesting;
    const int depth = json_depth(value, room);
    if (depth > room)
        throw_lua_error("JSON nested deeper than " + std::to_string(kMaxNesting) +
                        " levels cannot be converted to a Lua table");
    const NestingLevels levels(depth);
    scripting::protected_host_action(L, 0, 1, [&](lua_State* S) {
        if (!scripting::checkstack(S, json_stack_need(depth)))
            throw_lua_error("Lua stack overflow while converting JSON to a Lua table");
        push_json(S, value);
    });
}

void push_xml_element(lua_State* L, const pugi::xml_node& element) {
    const int room = kMaxNesting - active_nesting;
    const int depth = xml_depth(element, room);
    if (depth > room)
        throw_lua_error("XML nested deeper than " + std::to_string(kMaxNesting) +
                        " levels cannot be converted to a Lua table");
    const NestingLevels levels(depth);
    scripting::protected_host_action(L, 0, 1, [&](lua_State* S) {
        if (!scripting::checkstack(S, xml_stack_need(depth)))
            throw_lua_error("Lua stack overflow while converting XML to a Lua table");
        push_element(S, element);
    });
}

// ---------------------------------------------------------------------------------------------
// Text forms

Json json_from_text(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const JsonParseError& e) {
        throw_lua_error(std::string("JSON parse error: ") + e.what());
    }
}

std::string json_to_text(const Json& value) { return json_text(value); }


pugi::xml_document xml_from_text(std::string_view text) {
    pugi::xml_document document;
    // No parse_doctype: the DTD is skipped, so no entity it declares (internal or external) is used.
    // Whitespace-only text is kept: it is part of an element's text.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size(), options);
    if (!result)
        throw_lua_error(std::string("XML parse error: ") + result.description() + " at offset " +
                        std::to_string(result.offset));
    if (!document.document_element()) throw_lua_error("XML parse error: no root element");
    return document;
}

}  // namespace grumvale::lua
