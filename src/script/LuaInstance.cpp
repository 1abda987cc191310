#include "script/LuaInstance.h"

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

void LuaInstance::collect_if_due() {
    lua_State* L = L_.get();
    if (gc(L, GCCONTROL::GCCOUNT, 0) < due_kb_) return;
    try {
        // Finalisers are script code: protected, so that one that fails leaves the state whole.
        protected_host_action(L, 0, 0, [](lua_State* state) { gc(state, GCCONTROL::GCCOLLECT, 0); });
    } catch (const std::exception&) {
    }
    due_kb_ = 2 * gc(L, GCCONTROL::GCCOUNT, 0);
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
