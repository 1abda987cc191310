// Costs of the Lua binding on the paths every page takes: preparing a state, one protected call of
// an entry function with a page, one host-function call, and JSON replies crossing into Lua.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "base/Context.h"
#include "script/Conversions.h"
#include "script/LuaModded.h"

namespace grumvale {
namespace {

using namespace scripting;

constexpr int kHostFunctions = 20;

// A state with the standard libraries and about twenty typed and raw host functions, as a script
// kind gets them; closed again.
void BM_LuaStateWithHostFunctions(benchmark::State& state) {
    for (auto _ : state) {
        LuaState lua(newstate());
        lua_State* L = lua.get();
        openlibs(L);
        for (int i = 0; i < kHostFunctions; ++i) {
            if (i % 2 == 0)
                register_host_function(L, "typed_" + std::to_string(i), [](std::string s) { return s; });
            else {
                push_host_function(L, [](lua_State*) { return 0; });
                setglobal(L, "raw_" + std::to_string(i));
            }
        }
        benchmark::DoNotOptimize(L);
    }
}
BENCHMARK(BM_LuaStateWithHostFunctions)->Unit(benchmark::kMicrosecond);

// A prepared state: the handler at index 1 and the entry function in a global, as between runs.
LuaState prepared_state(const std::string& entry) {
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    loadstring(L, "local dtb = debug.traceback; return function(e) grumvale_debug_traceback = dtb(\"\", 2) return e end");
    call(L, 0, 1);
    loadstring(L, entry);
    call(L, 0, 1);
    setglobal(L, "grumvale_stored_wrapped_function");
    return lua;
}

// One protected call of a one-line entry function that takes the page from its argument table.
void BM_LuaProtectedCallWithPage(benchmark::State& state) {
    LuaState lua = prepared_state("return function(t) return t.text end");
    lua_State* L = lua.get();
    const std::string page(100 * 1024, 'x');
    for (auto _ : state) {
        getglobal(L, "grumvale_stored_wrapped_function");
        newtable(L);
        pushstring(L, "text");
        pushbytestring(L, page);
        settable(L, -3);
        if (pcall(L, 1, multret, 1) != status_ok) state.SkipWithError("entry failed");
        benchmark::DoNotOptimize(tobytestring(L, -1).size());
        settop(L, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_LuaProtectedCallWithPage)->Unit(benchmark::kMicrosecond);

// Calls of a typed host function from a Lua loop; the time per item is one call.
void BM_LuaHostFunctionCall(benchmark::State& state) {
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    register_host_function(L, "add", [](std::int32_t a, std::int32_t b) { return a + b; });
    loadstring(L, "local n = ... local s = 0 for i = 1, n do s = add(s, 1) end return s");
    const int calls = 1000;
    for (auto _ : state) {
        pushvalue(L, 1);
        pushinteger(L, calls);
        if (call(L, 1, 1) != status_ok || tointeger(L, -1) != calls) state.SkipWithError("loop failed");
        settop(L, 1);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * calls);
}
BENCHMARK(BM_LuaHostFunctionCall)->Unit(benchmark::kMicrosecond);

// About 1 MiB of a game API reply: an object of items, each an object of strings, numbers and
// a small array.
std::string api_reply_text() {
    Json items = Json::object();
    std::size_t size = 0;
    for (int i = 0; size < 1024 * 1024; ++i) {
        Json item = Json::object();
        item["id"] = i;
        item["name"] = "item number " + std::to_string(i);
        item["descid"] = std::to_string(100000000 + i * 7);
        item["plural"] = "items number " + std::to_string(i);
        item["power"] = i % 200;
        item["tradeable"] = i % 3 != 0;
        item["price"] = 12.5 * (i % 17);
        item["uses"] = Json::array({"eat", "drink", i % 5});
        const std::string key = std::to_string(i);
        size += item.dump().size() + key.size() + 4;
        items[key] = std::move(item);
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    reply["status"] = "ok";
    return reply.dump();
}

// The decoded reply pushed as a Lua table.
void BM_LuaPushJsonReply(benchmark::State& state) {
    const std::string text = api_reply_text();
    const Json reply = lua::json_from_text(text);
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    for (auto _ : state) {
        lua::push_jsvalue(L, reply);
        pop(L, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LuaPushJsonReply)->Unit(benchmark::kMillisecond);

// From reply text to Lua table, as json_to_table does.
void BM_LuaJsonTextToTable(benchmark::State& state) {
    const std::string text = api_reply_text();
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    for (auto _ : state) {
        lua::push_jsvalue(L, lua::json_from_text(text));
        pop(L, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LuaJsonTextToTable)->Unit(benchmark::kMillisecond);

// The same table back to JSON text, as table_to_json does.
void BM_LuaTableToJsonText(benchmark::State& state) {
    const std::string text = api_reply_text();
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    lua::push_jsvalue(L, lua::json_from_text(text));
    for (auto _ : state) {
        pushvalue(L, 1);
        benchmark::DoNotOptimize(lua::json_to_text(lua::lua_to_jsvalue(L)).size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LuaTableToJsonText)->Unit(benchmark::kMillisecond);

// A table whose string keys all need repair (a byte that is not UTF-8), so each may equal another
// once repaired: the conversion must stay linear in the number of keys.
void BM_LuaTableWithRepairedKeysToJson(benchmark::State& state) {
    LuaState lua(newstate());
    lua_State* L = lua.get();
    openlibs(L);
    loadstring(L, "local t = {} for i = 1, " + std::to_string(state.range(0)) +
                      " do t['key' .. i .. '\\255'] = i end return t");
    call(L, 0, 1);
    for (auto _ : state) {
        pushvalue(L, 1);
        benchmark::DoNotOptimize(lua::lua_to_jsvalue(L).size());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LuaTableWithRepairedKeysToJson)->RangeMultiplier(4)->Range(2500, 40000)->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace grumvale
