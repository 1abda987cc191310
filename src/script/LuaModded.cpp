#include "script/LuaModded.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/Context.h"
#include "base/NoDestructor.h"

namespace grumvale::scripting {

static_assert(registryindex == LUA_REGISTRYINDEX && environindex == LUA_ENVIRONINDEX &&
              globalsindex == LUA_GLOBALSINDEX && upvalueindex(3) == lua_upvalueindex(3) && multret == LUA_MULTRET);
static_assert(LUA_TNONE == -1 && LUA_TNIL == 0 && LUA_TBOOLEAN == 1 && LUA_TLIGHTUSERDATA == 2 &&
              LUA_TNUMBER == 3 && LUA_TSTRING == 4 && LUA_TTABLE == 5 && LUA_TFUNCTION == 6 &&
              LUA_TUSERDATA == 7 && LUA_TTHREAD == 8);
static_assert(LUA_GCSTOP == 0 && LUA_GCRESTART == 1 && LUA_GCCOLLECT == 2 && LUA_GCCOUNT == 3 &&
              LUA_GCCOUNTB == 4 && LUA_GCSTEP == 5 && LUA_GCSETPAUSE == 6 && LUA_GCSETSTEPMUL == 7);
static_assert(LUA_YIELD == status_yield && LUA_ERRRUN == status_runtime_error &&
              LUA_ERRSYNTAX == status_syntax_error && LUA_ERRMEM == status_memory_error &&
              LUA_ERRERR == status_handler_error);

// ---------------------------------------------------------------------------------------------
// Value types and collector commands

LuaValueType value_type_from_code(int code) {
    if (code < LUA_TNONE || code > LUA_TTHREAD) return LuaValueType::T_ENUMERROR;
    return static_cast<LuaValueType>(code + 1);
}

int value_type_code(LuaValueType type) {
    if (type == LuaValueType::T_ENUMERROR) return -2;
    return static_cast<int>(type) - 1;
}

const char* value_type_text(LuaValueType type) {
    switch (type) {
    case LuaValueType::TNONE: return "TNONE";
    case LuaValueType::TNIL: return "TNIL";
    case LuaValueType::TBOOLEAN: return "TBOOLEAN";
    case LuaValueType::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LuaValueType::TNUMBER: return "TNUMBER";
    case LuaValueType::TSTRING: return "TSTRING";
    case LuaValueType::TTABLE: return "TTABLE";
    case LuaValueType::TFUNCTION: return "TFUNCTION";
    case LuaValueType::TUSERDATA: return "TUSERDATA";
    case LuaValueType::TTHREAD: return "TTHREAD";
    case LuaValueType::T_ENUMERROR: return "T_ENUMERROR";
    }
    return "T_ENUMERROR";
}

GCCONTROL gc_control_from_number(int number) {
    if (number < 0 || number > 7) throw InternalError("Bad GCCONTROL number: " + std::to_string(number));
    return static_cast<GCCONTROL>(number);
}

int gc_control_number(GCCONTROL command) { return static_cast<int>(command); }

const char* gc_control_text(GCCONTROL command) {
    static const char* const names[] = {"GCSTOP",  "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                                        "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};
    return names[gc_control_number(command)];
}

std::int32_t number_to_int32(double number) {
    if (!std::isfinite(number)) return 0;
    // The program never changes the rounding mode, so this rounds halves to even.
    const double rounded = std::nearbyint(number);
    double low = std::fmod(rounded, 4294967296.0);  // exact
    if (low < 0) low += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(low)));
}

// ---------------------------------------------------------------------------------------------
// States and stack primitives

namespace {

// Lua's default panic handler ends the process. An API call that host code makes outside a protected
// call can still raise through a script (a finaliser run by an allocation, a metamethod), so the
// error comes out of that call as LuaError instead. Lua has reset the thread's stack to the error
// value by then; it is left empty.
int throw_unprotected_error(lua_State* L) {
    std::string text = error_text(L, -1);
    lua_settop(L, 0);
    throw LuaError("unprotected error in call to Lua API (" + text + ")");
}

void set_apart_host_functions(const void* owner, const void* token);
void release_host_functions_of(const void* owner);

}  // namespace

lua_State* newstate() {
    lua_State* L = luaL_newstate();
    if (L != nullptr) lua_atpanic(L, throw_unprotected_error);
    return L;
}

void openlibs(lua_State* L) { luaL_openlibs(L); }

void close(lua_State* L) {
    // A script can take "__gc" off the metatable (or the metatable off a function), so the handles
    // its collection leaves are released here. They are set apart under a token of this call first:
    // once lua_close has freed the state, a new state on another thread may get its registry's address.
    const char closing = 0;
    set_apart_host_functions(lua_topointer(L, LUA_REGISTRYINDEX), &closing);
    lua_close(L);
    release_host_functions_of(&closing);
}

lua_CFunction atpanic(lua_State* L, lua_CFunction panic) { return lua_atpanic(L, panic); }
int status(lua_State* L) { return lua_status(L); }
int gc(lua_State* L, GCCONTROL command, int data) { return lua_gc(L, gc_control_number(command), data); }

int gettop(lua_State* L) { return lua_gettop(L); }
void settop(lua_State* L, int index) { lua_settop(L, index); }
void pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
void pushvalue(lua_State* L, int index) { lua_pushvalue(L, index); }
void remove(lua_State* L, int index) { lua_remove(L, index); }
void insert(lua_State* L, int index) { lua_insert(L, index); }
void replace(lua_State* L, int index) { lua_replace(L, index); }
bool checkstack(lua_State* L, int extra) { return lua_checkstack(L, extra) != 0; }
void concat(lua_State* L, int n) { lua_concat(L, n); }

LuaValueType type_at(lua_State* L, int index) { return value_type_from_code(lua_type(L, index)); }

const char* type_name(lua_State* L, LuaValueType type) {
    // lua_typename indexes a table with the code: never hand it one outside -1..8.
    if (type == LuaValueType::T_ENUMERROR) return "invalid type";
    return lua_typename(L, value_type_code(type));
}

bool isnumber(lua_State* L, int index) { return lua_isnumber(L, index) != 0; }
bool isstring(lua_State* L, int index) { return lua_isstring(L, index) != 0; }
bool iscfunction(lua_State* L, int index) { return lua_iscfunction(L, index) != 0; }
bool isuserdata(lua_State* L, int index) { return lua_isuserdata(L, index) != 0; }
bool isfunction(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TFUNCTION; }
bool istable(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TTABLE; }
bool islightuserdata(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TLIGHTUSERDATA; }
bool isnil(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TNIL; }
bool isboolean(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TBOOLEAN; }
bool isthread(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TTHREAD; }
bool isnone(lua_State* L, int index) { return type_at(L, index) == LuaValueType::TNONE; }
bool isnoneornil(lua_State* L, int index) { return type_at(L, index) <= LuaValueType::TNIL; }
bool equal(lua_State* L, int index1, int index2) { return lua_equal(L, index1, index2) != 0; }
bool rawequal(lua_State* L, int index1, int index2) { return lua_rawequal(L, index1, index2) != 0; }
bool lessthan(lua_State* L, int index1, int index2) { return lua_lessthan(L, index1, index2) != 0; }

bool toboolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
std::int32_t tointeger(lua_State* L, int index) { return number_to_int32(lua_tonumber(L, index)); }
double tonumber(lua_State* L, int index) { return lua_tonumber(L, index); }
const char* tolstring(lua_State* L, int index, std::size_t* length) { return lua_tolstring(L, index, length); }
std::size_t objlen(lua_State* L, int index) { return lua_objlen(L, index); }
lua_CFunction tocfunction(lua_State* L, int index) { return lua_tocfunction(L, index); }
void* touserdata(lua_State* L, int index) { return lua_touserdata(L, index); }
lua_State* tothread(lua_State* L, int index) { return lua_tothread(L, index); }
const void* topointer(lua_State* L, int index) { return lua_topointer(L, index); }

void pushnil(lua_State* L) { lua_pushnil(L); }
void pushnumber(lua_State* L, double number) { lua_pushnumber(L, number); }
void pushinteger(lua_State* L, std::int32_t integer) { lua_pushinteger(L, integer); }
void pushlstring(lua_State* L, const char* bytes, std::size_t length) { lua_pushlstring(L, bytes, length); }
void pushcclosure(lua_State* L, lua_CFunction function, int upvalues) { lua_pushcclosure(L, function, upvalues); }
void pushcfunction(lua_State* L, lua_CFunction function) { lua_pushcclosure(L, function, 0); }
void pushboolean(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
void pushlightuserdata(lua_State* L, void* pointer) { lua_pushlightuserdata(L, pointer); }
bool pushthread(lua_State* L) { return lua_pushthread(L) != 0; }

void newtable(lua_State* L) { lua_createtable(L, 0, 0); }
void createtable(lua_State* L, int array_size, int hash_size) { lua_createtable(L, array_size, hash_size); }
void gettable(lua_State* L, int index) { lua_gettable(L, index); }
void settable(lua_State* L, int index) { lua_settable(L, index); }
void getfield(lua_State* L, int index, const std::string& name) { lua_getfield(L, index, name.c_str()); }
void setfield(lua_State* L, int index, const std::string& name) { lua_setfield(L, index, name.c_str()); }
void getglobal(lua_State* L, const std::string& name) { lua_getfield(L, LUA_GLOBALSINDEX, name.c_str()); }
void setglobal(lua_State* L, const std::string& name) { lua_setfield(L, LUA_GLOBALSINDEX, name.c_str()); }
void rawget(lua_State* L, int index) { lua_rawget(L, index); }
void rawgeti(lua_State* L, int index, int n) { lua_rawgeti(L, index, n); }
void rawset(lua_State* L, int index) { lua_rawset(L, index); }
void rawseti(lua_State* L, int index, int n) { lua_rawseti(L, index, n); }
bool next(lua_State* L, int index) { return lua_next(L, index) != 0; }
bool getmetatable(lua_State* L, int index) { return lua_getmetatable(L, index) != 0; }
bool setmetatable(lua_State* L, int index) { return lua_setmetatable(L, index) != 0; }
bool newmetatable(lua_State* L, const std::string& name) { return luaL_newmetatable(L, name.c_str()) != 0; }
void getfenv(lua_State* L, int index) { lua_getfenv(L, index); }
bool setfenv(lua_State* L, int index) { return lua_setfenv(L, index) != 0; }
void* newuserdata(lua_State* L, std::size_t size) { return lua_newuserdata(L, size); }
const char* getupvalue(lua_State* L, int function_index, int n) { return lua_getupvalue(L, function_index, n); }
const char* setupvalue(lua_State* L, int function_index, int n) { return lua_setupvalue(L, function_index, n); }

void register_c_function(lua_State* L, const std::string& name, lua_CFunction function) {
    pushcfunction(L, function);
    setglobal(L, name);
}

// ---------------------------------------------------------------------------------------------
// Text and bytes

namespace {

// A number as Lua itself writes it; formatting it here leaves the stack value alone (lua_tolstring
// would replace it by a string, confusing a `next` traversal, and may run the collector).
std::string number_text(double number) {
    char buffer[LUAI_MAXNUMBER2STR + 8];
    const int length = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, number);
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

void pushstring(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }
void pushbytestring(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

std::string tobytestring(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L, index, &length);
        return std::string(bytes, length);
    }
    case LUA_TNUMBER: return number_text(lua_tonumber(L, index));
    default: throw UserError("bad argument #1 to 'tobytestring' (string expected)");
    }
}

std::string tostring(lua_State* L, int index) {
    if (!isstring(L, index)) throw UserError("bad argument #1 to 'tostring' (string expected)");
    std::string bytes = tobytestring(L, index);
    const auto zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    return bytes;
}

std::string error_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: return tobytestring(L, index);
    default: return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
    }
}

// ---------------------------------------------------------------------------------------------
// Calls with error handling

int loadstring(lua_State* L, const std::string& source) { return luaL_loadstring(L, source.c_str()); }

int pcall(lua_State* L, int arguments, int results, int handler_index) {
    return lua_pcall(L, arguments, results, handler_index);
}

int call(lua_State* L, int arguments, int results) { return lua_pcall(L, arguments, results, 0); }

int cpcall(lua_State* L, lua_CFunction function, void* user_data) { return lua_cpcall(L, function, user_data); }

lua_State* newthread(lua_State* L) { return lua_newthread(L); }
int resume(lua_State* L, int arguments) { return lua_resume(L, arguments); }
int yield(lua_State* L, int results) { return lua_yield(L, results); }

namespace {

struct ProtectedAction {
    const std::function<void(lua_State*)>* action;
    const std::vector<int>* argument_refs;
    int results;
    int results_ref = LUA_NOREF;
    std::exception_ptr failure;
};

// Run by lua_cpcall. Host exceptions are caught here so that none reaches Lua; Lua's own errors
// pass through to lua_cpcall.
int run_protected_action(lua_State* L) {
    auto* request = static_cast<ProtectedAction*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    try {
        if (!lua_checkstack(L, static_cast<int>(request->argument_refs->size()) + 1))
            throw LuaError("stack overflow (too many arguments for a protected host action)");
        for (int ref : *request->argument_refs) {
            if (ref == LUA_REFNIL)
                lua_pushnil(L);
            else
                lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        }
        (*request->action)(L);
        if (request->results > 0) {
            if (lua_gettop(L) < request->results)
                throw InternalError("protected host action left fewer values than it promised");
            // The results cross back to the caller's frame in a table held by the registry.
            lua_createtable(L, request->results, 0);
            for (int i = request->results; i >= 1; --i) {
                lua_insert(L, -2);
                lua_rawseti(L, -2, i);
            }
            request->results_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        }
    } catch (const std::exception&) {
        request->failure = std::current_exception();
    }
    return 0;
}

}  // namespace

void protected_host_action(lua_State* L, int arguments, int results, const std::function<void(lua_State*)>& action) {
    if (arguments < 0 || results < 0 || lua_gettop(L) < arguments)
        throw InternalError("protected_host_action: bad argument or result count");
    // Outside a protected call only calls that cannot run Lua code are made: registry references
    // neither run metamethods nor start the collector.
    std::vector<int> refs(static_cast<std::size_t>(arguments));
    for (int i = arguments - 1; i >= 0; --i) refs[static_cast<std::size_t>(i)] = luaL_ref(L, LUA_REGISTRYINDEX);
    ProtectedAction request{&action, &refs, results, LUA_NOREF, nullptr};
    const int status = lua_cpcall(L, run_protected_action, &request);
    for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    if (status != 0) {
        std::string text = error_text(L, -1);
        lua_pop(L, 1);
        if (request.results_ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, request.results_ref);
        throw LuaError(text);
    }
    if (request.failure) std::rethrow_exception(request.failure);
    if (results == 0) return;
    if (!lua_checkstack(L, results + 1)) {
        luaL_unref(L, LUA_REGISTRYINDEX, request.results_ref);
        throw LuaError("stack overflow (too many results of a protected host action)");
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, request.results_ref);
    luaL_unref(L, LUA_REGISTRYINDEX, request.results_ref);
    for (int i = 1; i <= results; ++i) lua_rawgeti(L, -i, i);
    lua_remove(L, -(results + 1));
}

// ---------------------------------------------------------------------------------------------
// Host functions

namespace {

constexpr const char* kHostFunctionType = "HostImportedFunction";

// A handle: the userdata's whole content is a pointer to one of these.
using Handle = std::shared_ptr<const RawHostFunction>;

// Every live handle of the process, with the state that owns it (the address of its registry). A
// userdata's content is trusted only when it is in here: a script with the debug library can give
// any userdata our metatable, and a released function's userdata lives on until it is collected.
class LiveHandles {
public:
    void add(Handle* handle, const void* owner) {
        std::lock_guard lock(mutex_);
        handles_.emplace(handle, owner);
    }
    Handle find(void* handle) {
        std::lock_guard lock(mutex_);
        if (!handles_.contains(handle)) return nullptr;
        return *static_cast<Handle*>(handle);
    }
    bool release(void* handle) {
        {
            std::lock_guard lock(mutex_);
            if (handles_.erase(handle) == 0) return false;
        }
        delete static_cast<Handle*>(handle);
        return true;
    }
    void reown(const void* owner, const void* token) {
        std::lock_guard lock(mutex_);
        for (auto& [handle, handle_owner] : handles_)
            if (handle_owner == owner) handle_owner = token;
    }
    void release_all(const void* owner) {
        std::vector<Handle*> released;
        {
            std::lock_guard lock(mutex_);
            for (auto it = handles_.begin(); it != handles_.end();) {
                if (it->second == owner) {
                    released.push_back(static_cast<Handle*>(it->first));
                    it = handles_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Handle* handle : released) delete handle;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return handles_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_map<void*, const void*> handles_;
};

// Used by detached threads' states until exit: never destroyed.
LiveHandles& live_handles() {
    static NoDestructor<LiveHandles> handles;
    return *handles;
}

void set_apart_host_functions(const void* owner, const void* token) { live_handles().reown(owner, token); }
void release_host_functions_of(const void* owner) { live_handles().release_all(owner); }

// The handle slot of a host function userdata at an absolute index, or null for any other value.
void** handle_slot(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(void*)) return nullptr;
    return static_cast<void**>(lua_touserdata(L, index));
}

// Pushes an error value where the host function may have filled the stack.
int push_error_text(lua_State* L, std::string_view text) {
    lua_checkstack(L, 1);
    pushstring(L, text);
    return -1;
}

}  // namespace

void push_host_function(lua_State* L, RawHostFunction function) {
    // Owned here until the userdata holds it: a Lua error on the way frees it.
    auto handle = std::make_unique<Handle>(std::make_shared<const RawHostFunction>(std::move(function)));
    void** slot = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *slot = nullptr;
    if (newmetatable(L, kHostFunctionType)) {
        pushcfunction(L, host_method_gc);
        setfield(L, -2, "__gc");
        pushcfunction(L, host_method_call_wrapper);
        setfield(L, -2, "__call");
    } else if (lua_type(L, -1) != LUA_TTABLE) {
        // A script with the debug library replaced the registry's entry; lua_setmetatable would
        // take that value for a table.
        lua_pop(L, 2);
        throw LuaError(std::string("the registry's ") + kHostFunctionType + " metatable is not a table");
    }
    lua_setmetatable(L, -2);
    live_handles().add(handle.get(), lua_topointer(L, LUA_REGISTRYINDEX));
    *slot = handle.release();
}

int host_method_call(lua_State* L) {
    void** slot = handle_slot(L, 1);
    // A copy keeps the function alive even if the script drops and collects its userdata meanwhile.
    const Handle function = slot != nullptr && *slot != nullptr ? live_handles().find(*slot) : nullptr;
    if (!function) return push_error_text(L, "attempt to call a host function that is not valid (released or foreign)");
    lua_remove(L, 1);
    int results = 0;
    try {
        results = (*function)(L);
    } catch (const std::exception& e) {
        return push_error_text(L, e.what());
    }
    if (results < 0) {
        if (lua_gettop(L) == 0) return push_error_text(L, "host function failed without an error value");
        return -1;
    }
    if (results > lua_gettop(L)) return push_error_text(L, "host function returned more results than it pushed");
    return results;
}

int host_method_gc(lua_State* L) {
    void** slot = handle_slot(L, 1);
    if (slot != nullptr && *slot != nullptr && live_handles().release(*slot)) *slot = nullptr;
    return 0;
}

std::size_t live_host_functions() { return live_handles().size(); }

int import_arg_error(lua_State* L, int index, const std::string& message) {
    detail::ArgumentErrorRequest request{index, message.c_str()};
    // luaL_argerror raises inside the protected call, which leaves its message on top.
    lua_cpcall(L, host_raise_argument_error, &request);
    return -1;
}

}  // namespace grumvale::scripting
