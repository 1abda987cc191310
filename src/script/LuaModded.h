#pragma once
// The program's own binding to the Lua 5.1 interpreter: thin stack operations, typed stack values,
// host functions callable from Lua and protected calls.
//
// Lua is linked as its C++ build, so a Lua error travels as a C++ throw and the destructors of host
// frames run. Two rules follow for everything here and above it:
//   - a host exception never reaches Lua: every entry from Lua into host code catches std::exception
//     and turns it into a returned error, which only the trampoline (LuaTrampoline.cpp) raises;
//   - no bare catch (...) around Lua API calls: it would swallow Lua's own error object.
// Operations marked "may raise" can run a metamethod, a finaliser or the allocator; host code calls
// them only inside a protected call (a host function called from Lua, pcall, or
// protected_host_action). Should one raise outside, the state's panic handler turns the error into
// LuaError thrown from that call (the thread's stack is then emptied) instead of ending the process.
//
// A state is used by one thread at a time; nothing here locks except the table of live host
// functions, which is shared by every state of the process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <lua.hpp>

namespace grumvale::scripting {

// ---------------------------------------------------------------------------------------------
// Value types, collector commands, pseudo-indices, status codes

// Lua's type codes, in declaration order: only TNONE and TNIL compare <= TNIL.
enum class LuaValueType {
    TNONE,           // -1: no value at the index
    TNIL,            // 0
    TBOOLEAN,        // 1
    TLIGHTUSERDATA,  // 2
    TNUMBER,         // 3
    TSTRING,         // 4
    TTABLE,          // 5
    TFUNCTION,       // 6
    TUSERDATA,       // 7
    TTHREAD,         // 8
    T_ENUMERROR,     // any other code; converts back to -2
};

LuaValueType value_type_from_code(int code);
int value_type_code(LuaValueType type);
// The constructor's name: "TNUMBER", "T_ENUMERROR" ...
const char* value_type_text(LuaValueType type);

// The commands of lua_gc, each standing for its position 0..7.
enum class GCCONTROL { GCSTOP, GCRESTART, GCCOLLECT, GCCOUNT, GCCOUNTB, GCSTEP, GCSETPAUSE, GCSETSTEPMUL };

// InternalError for a number outside 0..7.
GCCONTROL gc_control_from_number(int number);
int gc_control_number(GCCONTROL command);
const char* gc_control_text(GCCONTROL command);

inline constexpr int registryindex = -10000;
inline constexpr int environindex = -10001;
inline constexpr int globalsindex = -10002;
constexpr int upvalueindex(int n) { return globalsindex - n; }
inline constexpr int multret = -1;  // as a result count: keep every result

// Status codes of loadstring, pcall, call, cpcall and resume.
inline constexpr int status_ok = 0;
inline constexpr int status_yield = 1;
inline constexpr int status_runtime_error = 2;
inline constexpr int status_syntax_error = 3;
inline constexpr int status_memory_error = 4;
inline constexpr int status_handler_error = 5;

// ---------------------------------------------------------------------------------------------
// 32-bit integers. This Lua build's lua_Integer is 64 bits and lua_tointeger truncates; the program
// reads and pushes 32-bit integers and rounds halves to the even neighbour.

// Rounds to the nearest integer (halves to even) and keeps the low 32 bits; 0 for NaN or infinity.
std::int32_t number_to_int32(double number);
// The low 32 bits, two's complement.
constexpr std::int32_t low_32_bits(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// ---------------------------------------------------------------------------------------------
// The error raised by tostring and tobytestring: a plain run-time error of the "user error" kind.
// Its display text is "user error (" + description + ")".

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& description)
        : std::runtime_error("user error (" + description + ")"), description_(description) {}
    const std::string& description() const { return description_; }

private:
    std::string description_;
};

// ---------------------------------------------------------------------------------------------
// States and stack primitives: one Lua C API call each.

lua_State* newstate();                // luaL_newstate, with the panic handler that throws LuaError
void openlibs(lua_State* L);          // every standard library of Lua 5.1
// Collects everything and releases every host function pushed in the state, also those whose
// "__gc" a script took away.
void close(lua_State* L);

// A state with one owner, closed (close) exactly once when the owner goes. Move-only: hold every
// state the program makes in one, as `LuaState state(newstate());`.
class LuaState {
public:
    LuaState() = default;
    // Takes the state over; a null state (newstate out of memory) gives an empty owner.
    explicit LuaState(lua_State* L) noexcept : L_(L) {}
    LuaState(LuaState&& other) noexcept : L_(std::exchange(other.L_, nullptr)) {}
    LuaState& operator=(LuaState&& other) noexcept {
        if (this != &other) {
            reset();
            L_ = std::exchange(other.L_, nullptr);
        }
        return *this;
    }
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    ~LuaState() { reset(); }

    lua_State* get() const { return L_; }
    explicit operator bool() const { return L_ != nullptr; }
    // Closes the state now; the owner is empty afterwards.
    void reset() noexcept {
        if (L_ != nullptr) close(std::exchange(L_, nullptr));
    }

private:
    lua_State* L_ = nullptr;
};
lua_CFunction atpanic(lua_State* L, lua_CFunction panic);
int status(lua_State* L);
int gc(lua_State* L, GCCONTROL command, int data);  // may raise (finalisers)

int gettop(lua_State* L);
void settop(lua_State* L, int index);
void pop(lua_State* L, int n);  // removes n values; pop 0 changes nothing
void pushvalue(lua_State* L, int index);
void remove(lua_State* L, int index);
void insert(lua_State* L, int index);
void replace(lua_State* L, int index);
bool checkstack(lua_State* L, int extra);
void concat(lua_State* L, int n);  // may raise

LuaValueType type_at(lua_State* L, int index);
// "no value", "nil", "boolean", "userdata", "number", "string", "table", "function", "thread";
// "invalid type" for T_ENUMERROR.
const char* type_name(lua_State* L, LuaValueType type);
bool isnumber(lua_State* L, int index);  // a number or a string convertible to one
bool isstring(lua_State* L, int index);  // a string or a number
bool iscfunction(lua_State* L, int index);
bool isuserdata(lua_State* L, int index);  // light or full
bool isfunction(lua_State* L, int index);
bool istable(lua_State* L, int index);
bool islightuserdata(lua_State* L, int index);
bool isnil(lua_State* L, int index);
bool isboolean(lua_State* L, int index);
bool isthread(lua_State* L, int index);
bool isnone(lua_State* L, int index);
bool isnoneornil(lua_State* L, int index);
bool equal(lua_State* L, int index1, int index2);     // may raise (__eq)
bool rawequal(lua_State* L, int index1, int index2);
bool lessthan(lua_State* L, int index1, int index2);  // may raise (__lt)

bool toboolean(lua_State* L, int index);               // false only for nil and false
std::int32_t tointeger(lua_State* L, int index);       // number_to_int32 of tonumber
double tonumber(lua_State* L, int index);              // 0 when not convertible
const char* tolstring(lua_State* L, int index, std::size_t* length);  // converts numbers in place; may raise
std::size_t objlen(lua_State* L, int index);           // converts numbers in place; may raise
lua_CFunction tocfunction(lua_State* L, int index);
void* touserdata(lua_State* L, int index);
lua_State* tothread(lua_State* L, int index);
const void* topointer(lua_State* L, int index);

// Pushes that allocate may raise a memory error and may run the collector.
void pushnil(lua_State* L);
void pushnumber(lua_State* L, double number);
void pushinteger(lua_State* L, std::int32_t integer);
void pushlstring(lua_State* L, const char* bytes, std::size_t length);
void pushcclosure(lua_State* L, lua_CFunction function, int upvalues);
void pushcfunction(lua_State* L, lua_CFunction function);  // no upvalues
void pushboolean(lua_State* L, bool value);
void pushlightuserdata(lua_State* L, void* pointer);
bool pushthread(lua_State* L);  // whether the thread is the state's main one

// Tables, metatables, environments, userdata. gettable, settable, getfield, setfield, getglobal and
// setglobal honour metamethods and may raise; the raw forms do not run Lua code.
void newtable(lua_State* L);  // lua_createtable(L, 0, 0)
void createtable(lua_State* L, int array_size, int hash_size);
void gettable(lua_State* L, int index);  // pops the key, pushes t[key]
void settable(lua_State* L, int index);  // pops key and value (value on top)
void getfield(lua_State* L, int index, const std::string& name);
void setfield(lua_State* L, int index, const std::string& name);  // pops the value
void getglobal(lua_State* L, const std::string& name);
void setglobal(lua_State* L, const std::string& name);
void rawget(lua_State* L, int index);
void rawgeti(lua_State* L, int index, int n);
void rawset(lua_State* L, int index);
void rawseti(lua_State* L, int index, int n);
// Pops a key, pushes the next key and its value; false (nothing pushed) at the end. Raises for a key
// that is not in the table.
bool next(lua_State* L, int index);
bool getmetatable(lua_State* L, int index);  // pushes nothing when there is none
bool setmetatable(lua_State* L, int index);  // pops the metatable
// Pushes the registry's table of that name; true when it was missing and a new one was made.
bool newmetatable(lua_State* L, const std::string& name);
void getfenv(lua_State* L, int index);
bool setfenv(lua_State* L, int index);
void* newuserdata(lua_State* L, std::size_t size);
const char* getupvalue(lua_State* L, int function_index, int n);
const char* setupvalue(lua_State* L, int function_index, int n);
// A C function without upvalues as a global.
void register_c_function(lua_State* L, const std::string& name, lua_CFunction function);

// ---------------------------------------------------------------------------------------------
// Text and bytes. The program has no locale step: text is bytes, so pushstring and pushbytestring
// push the same bytes, zero bytes included.

void pushstring(lua_State* L, std::string_view text);
void pushbytestring(lua_State* L, std::string_view bytes);
// Every byte of the string or number at the index (a number as Lua writes it, "%.14g"); the value on
// the stack is left as it is. UserError "bad argument #1 to 'tobytestring' (string expected)" for
// any other value (the "#1" is fixed text).
std::string tobytestring(lua_State* L, int index);
// As tobytestring up to the first zero byte; UserError "bad argument #1 to 'tostring' (string
// expected)".
std::string tostring(lua_State* L, int index);

// ---------------------------------------------------------------------------------------------
// Calls with error handling. Lua code only ever runs inside one of these.

// luaL_loadstring: the compiled chunk on top (status 0), or the message (3 syntax, 4 memory). The
// text is passed zero-terminated, and Lua names the chunk after its beginning.
int loadstring(lua_State* L, const std::string& source);
// lua_pcall: the function and its arguments are replaced by the results or by one error value
// (status 2, 4 or 5); the handler (0 for none) and everything below stay.
int pcall(lua_State* L, int arguments, int results, int handler_index);
int call(lua_State* L, int arguments, int results);  // pcall without a handler
// lua_cpcall: the stack unchanged on success, one error value pushed on failure.
int cpcall(lua_State* L, lua_CFunction function, void* user_data);

lua_State* newthread(lua_State* L);
int resume(lua_State* L, int arguments);
int yield(lua_State* L, int results);  // as `return yield(L, n);` of a C function

// Runs host code that needs the Lua API inside a protected call. The `arguments` values on top of the
// caller's stack are popped and handed to the action at indices 1.. of its own frame; the action
// leaves at least `results` values, and the top `results` of them are pushed on the caller's stack.
// A Lua error raised inside (a metamethod, a finaliser, an invalid `next` key, memory) comes out as
// LuaError with the error's text; a std::exception thrown by the action comes out unchanged. Either
// way the arguments are consumed and nothing is pushed.
void protected_host_action(lua_State* L, int arguments, int results, const std::function<void(lua_State*)>& action);

// The text of an error value on top of the stack, read without running Lua code: a string, a
// number as Lua writes it, or "(error object is a <type> value)".
std::string error_text(lua_State* L, int index);

// ---------------------------------------------------------------------------------------------
// Typed stack values. One StackValue<T> per host type that crosses the Lua stack:
//   static void push_value(lua_State*, const T&);
//   static std::optional<T> peek_value(lua_State*, int index);  // absent when the type test fails;
//                                                               // never changes the stack's height
//   static constexpr LuaValueType value_type();                 // names the type in argument errors
// Text and byte strings are both std::string (the same bytes cross either way); 32-bit int and Lua
// integer are both std::int32_t; double and Lua number are both double. The JSON and XML members
// live with the conversions (Lua/Conversions.h).

template <typename T>
struct StackValue;

// The empty value.
template <>
struct StackValue<std::monostate> {
    static void push_value(lua_State* L, std::monostate) { pushnil(L); }
    static std::optional<std::monostate> peek_value(lua_State* L, int index) {
        if (type_at(L, index) != LuaValueType::TNIL) return std::nullopt;
        return std::monostate{};
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TNIL; }
};

// A pointer: pushed as light userdata, read from light or full userdata.
template <>
struct StackValue<void*> {
    static void push_value(lua_State* L, void* pointer) { pushlightuserdata(L, pointer); }
    static std::optional<void*> peek_value(lua_State* L, int index) {
        if (!isuserdata(L, index)) return std::nullopt;
        return touserdata(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TUSERDATA; }
};

// Text or bytes; a number is read as its string form.
template <>
struct StackValue<std::string> {
    static void push_value(lua_State* L, const std::string& text) { pushstring(L, text); }
    static std::optional<std::string> peek_value(lua_State* L, int index) {
        if (!isstring(L, index)) return std::nullopt;
        return tobytestring(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TSTRING; }
};

// Only true and false (not nil).
template <>
struct StackValue<bool> {
    static void push_value(lua_State* L, bool value) { pushboolean(L, value); }
    static std::optional<bool> peek_value(lua_State* L, int index) {
        if (type_at(L, index) != LuaValueType::TBOOLEAN) return std::nullopt;
        return toboolean(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TBOOLEAN; }
};

template <>
struct StackValue<lua_CFunction> {
    static void push_value(lua_State* L, lua_CFunction function) { pushcfunction(L, function); }
    static std::optional<lua_CFunction> peek_value(lua_State* L, int index) {
        if (!iscfunction(L, index)) return std::nullopt;
        return tocfunction(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TFUNCTION; }
};

// A 32-bit integer; numeric strings are read too, rounded halves to even.
template <>
struct StackValue<std::int32_t> {
    static void push_value(lua_State* L, std::int32_t value) { pushinteger(L, value); }
    static std::optional<std::int32_t> peek_value(lua_State* L, int index) {
        if (!isnumber(L, index)) return std::nullopt;
        return tointeger(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

template <>
struct StackValue<double> {
    static void push_value(lua_State* L, double value) { pushnumber(L, value); }
    static std::optional<double> peek_value(lua_State* L, int index) {
        if (!isnumber(L, index)) return std::nullopt;
        return tonumber(L, index);
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

// An integer of any size: pushed as its low 32 bits, read as a 32-bit integer and widened.
template <>
struct StackValue<std::int64_t> {
    static void push_value(lua_State* L, std::int64_t value) { pushinteger(L, low_32_bits(value)); }
    static std::optional<std::int64_t> peek_value(lua_State* L, int index) {
        if (!isnumber(L, index)) return std::nullopt;
        return static_cast<std::int64_t>(tointeger(L, index));
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

// ---------------------------------------------------------------------------------------------
// Host functions callable from Lua.
//
// In Lua every host function is a full userdata ("HostImportedFunction") holding one handle, with a
// metatable of exactly two fields, "__gc" and "__call", made once per state. Handles are validated
// against the process-wide table of live ones before use, so a script that calls "__call" on some
// other value, or "__gc" by hand and then the function, gets a Lua error, never a crash.

// Reads its arguments from index 1 up and pushes its results; returns their count, or a negative
// number after pushing one error value, which the binding then raises as the call's Lua error.
using RawHostFunction = std::function<int(lua_State*)>;

// Pushes a new host function userdata for the raw function (left on top). Allocates: may raise.
// LuaError, with nothing pushed, when a script has replaced the registry's "HostImportedFunction"
// entry by something that is not a table.
void push_host_function(lua_State* L, RawHostFunction function);

// The body of a call from Lua (index 1 holds the userdata): validates the handle, removes index 1 and
// runs the function, keeping it alive for the duration. An escaping std::exception becomes an error
// value; so does a result count larger than what the function left on the stack.
int host_method_call(lua_State* L);
// "__gc": releases the handle of the host function at index 1 (once); any other value is ignored.
int host_method_gc(lua_State* L);
// Number of host function handles alive in the process; every state's are released by close.
std::size_t live_host_functions();

// The argument-error procedure: leaves Lua's "bad argument #<index> to '?' (<message>)" on top of
// the stack (raised by luaL_argerror inside cpcall) and gives -1.
int import_arg_error(lua_State* L, int index, const std::string& message);

namespace detail {

// What import_arg_error hands to host_raise_argument_error through lua_cpcall.
struct ArgumentErrorRequest {
    int index;
    const char* message;
};

template <typename A>
bool import_one(lua_State* L, int index, std::optional<A>& slot, int& bad_index, std::string& message) {
    slot = StackValue<A>::peek_value(L, index);
    if (slot) return true;
    bad_index = index;
    message = std::string(type_name(L, StackValue<A>::value_type())) + " expected, got " +
              type_name(L, type_at(L, index));
    return false;
}

template <typename R, typename... Args, std::size_t... I>
int import_call(int first, const std::function<R(Args...)>& function, lua_State* L, std::index_sequence<I...>) {
    std::tuple<std::optional<std::decay_t<Args>>...> arguments;
    int bad_index = 0;
    std::string message;
    // Left to right, stopping at the first argument that fails its type test.
    bool ok = (true && ... &&
               import_one<std::decay_t<Args>>(L, first + static_cast<int>(I), std::get<I>(arguments), bad_index,
                                              message));
    if (!ok) return import_arg_error(L, bad_index, message);
    if constexpr (std::is_void_v<R>) {
        function(std::move(*std::get<I>(arguments))...);
        pushnil(L);
    } else {
        StackValue<std::decay_t<R>>::push_value(L, function(std::move(*std::get<I>(arguments))...));
    }
    return 1;
}

}  // namespace detail

// Adapts a typed host function (arguments and result each a StackValue type; a void result is the
// empty value) to a raw one.
template <typename F>
struct LuaImport;

template <typename R, typename... Args>
struct LuaImport<R(Args...)> {
    // Reads the arguments from `first` on, calls the function and pushes its one result: 1, or -1
    // after an argument error. Arguments beyond the function's are ignored.
    static int import_call(int first, const std::function<R(Args...)>& function, lua_State* L) {
        return detail::import_call(first, function, L, std::index_sequence_for<Args...>{});
    }
    static int import_arg_error(int index, const std::string& message, lua_State* L) {
        return scripting::import_arg_error(L, index, message);
    }
};

namespace detail {

template <typename R, typename... Args>
void register_typed(lua_State* L, const std::string& name, std::function<R(Args...)> function) {
    push_host_function(L, [function = std::move(function)](lua_State* S) -> int {
        try {
            return LuaImport<R(Args...)>::import_call(1, function, S);
        } catch (const std::exception& e) {
            pushstring(S, e.what());
            return -1;
        }
    });
    setglobal(L, name);
}

}  // namespace detail

// Pushes the typed function (a std::function, a lambda or a function pointer) as a host function
// and pops it into the global of that name. An exception inside it becomes a Lua error whose value
// is the exception's display text.
template <typename F>
void register_host_function(lua_State* L, const std::string& name, F&& function) {
    detail::register_typed(L, name, std::function(std::forward<F>(function)));
}

}  // namespace grumvale::scripting

// The C entries that Lua calls. host_method_call_wrapper is the "__call" metamethod and the only
// place that raises a host function's error with lua_error (LuaTrampoline.cpp).
extern "C" {
int host_method_call_wrapper(lua_State* L);
// Run under lua_cpcall by import_arg_error: raises luaL_argerror for the request it is given.
int host_raise_argument_error(lua_State* L);
}
