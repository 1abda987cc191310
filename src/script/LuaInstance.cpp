#include "script/LuaInstance.h"

#include <algorithm>
#include <atomic>

#include "base/Error.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

std::atomic<std::size_t> g_live_states{0};

}  // namespace

LuaInstance::LuaInstance() : L_(newstate()) {
    if (!L_.get()) throw InternalError("Lua could not make a new state");
    ++g_live_states;
    openlibs(L_.get());
    gc(L_.get(), GCCONTROL::GCSETPAUSE, kLuaCollectorPause);
}

LuaInstance::~LuaInstance() { --g_live_states; }

void LuaInstance::remember_handler() {
    pushvalue(L_.get(), -1);
    handler_ref_ = luaL_ref(L_.get(), LUA_REGISTRYINDEX);
}

void LuaInstance::reset_stack() {
    if (gettop(L_.get()) >= 1 && type_at(L_.get(), 1) == LuaValueType::TFUNCTION) {
        settop(L_.get(), 1);
        return;
    }
    // The handler is gone (an unprotected error emptied the stack): put it back from the registry.
    settop(L_.get(), 0);
    if (handler_ref_ != LUA_NOREF) rawgeti(L_.get(), LUA_REGISTRYINDEX, handler_ref_);
}

namespace {

// The heap growth allowed after a collection that left `live_kb`.
int allowed_growth_kb(int live_kb) { return std::max(live_kb, kLuaGarbageAllowanceKb); }

// The state's own collector starts past that growth, by as much again.
int collector_pause(int live_kb) {
    const long pause = 100L * (live_kb + 2L * allowed_growth_kb(live_kb)) / live_kb;
    return static_cast<int>(std::clamp<long>(pause, kLuaCollectorPause, 100000));
}

// The heap's live size after a full collection.
int collect_fully(lua_State* L) {
    try {
        // Finalisers are script code: protected, so that one that fails leaves the state whole.
        protected_host_action(L, 0, 0, [](lua_State* state) { gc(state, GCCONTROL::GCCOLLECT, 0); });
    } catch (const std::exception&) {
    }
    return std::max(gc(L, GCCONTROL::GCCOUNT, 0), 1);
}

}  // namespace

void LuaInstance::collect_if_due() {
    lua_State* L = L_.get();
    if (gc(L, GCCONTROL::GCCOUNT, 0) < due_kb_) return;
    // A collection fixes where the state's own collector next starts, from the pause set before it
    // and the live size it finds. The pause is reckoned from the live size of the collection before,
    // which changes little between runs; the first time one more collection finds it.
    if (live_kb_ == 0) live_kb_ = collect_fully(L);
    gc(L, GCCONTROL::GCSETPAUSE, collector_pause(live_kb_));
    live_kb_ = collect_fully(L);
    due_kb_ = live_kb_ + allowed_growth_kb(live_kb_);
}

std::size_t live_lua_states() { return g_live_states.load(); }

void raw_set_global_nil(lua_State* L, const char* name) {
    pushvalue(L, globalsindex);
    pushstring(L, name);
    pushnil(L);
    rawset(L, -3);
    pop(L, 1);
}

void raw_get_global(lua_State* L, const char* name) {
    pushvalue(L, globalsindex);
    pushstring(L, name);
    rawget(L, -2);
    remove(L, -2);
}

}  // namespace grumvale::lua
