/*
 * Implements the functions that Lua scripts call for character data, format conversion, run
 * control and version texts. The raw functions follow Lua's convention for host functions: take
 * arguments from the stack, push the results and return how many there are. Bad arguments are
 * raised as C++ exceptions, which the guard around these functions has to handle. Little is kept
 * between calls; the exceptions are the blocked flag in the context, which the page functions
 * read, and the remembered reply of an item lookup.
 */
#include "script/ScriptFunctions.h"

#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Globals.h"
#include "game/Api.h"
#include "game/Requests.h"
#include "script/Conversions.h"
#include "script/Guard.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

// Runs a waiter once and keeps its outcome, so that a waiter handed to a script can be called again.
template <typename T>
class Remembered {
public:
    explicit Remembered(std::function<T()> waiter) : waiter_(std::move(waiter)) {}
    T get() {
        // The lock is held while the waiter runs, so a second caller waits for that outcome
        // instead of starting the waiter again. Once outcome_ is filled, later calls answer from
        // it.
        std::lock_guard lock(mutex_);
        if (!outcome_) outcome_.emplace(Outcome<T>::capture(waiter_));
        return outcome_->get();
    }

private:
    std::mutex mutex_;
    std::function<T()> waiter_;
    std::optional<Outcome<T>> outcome_;
};

}  // namespace

int get_character_name(const RefType& ref, lua_State* L) {
    pushstring(L, get_api_info(ref).character_name);
    return 1;
}

int get_player_id(const RefType& ref, lua_State* L) {
    const std::string name = peek_param<std::string>(L, 1);
    std::optional<std::int64_t> id = lookup_player_id(name, ref);
    // The id is pushed as a string, and so is the "-1" for an unknown name; a script that compares
    // with the number -1 will not match it.
    pushstring(L, id ? std::to_string(*id) : "-1");
    return 1;
}

int get_api_itemid_info(const RefType& ref, lua_State* L) {
    const std::int64_t item = peek_param<std::int64_t>(L, 1);
    // The lookup is set up now, and its reply is awaited only when the script calls the returned
    // function. The shared pointer lets the lambda be copied although Remembered, which holds a
    // mutex, cannot be.
    auto reply = std::make_shared<Remembered<Json>>(get_item_api(item, ref));
    guard_host_call(
        L,
        [reply](lua_State* S) {
            push_jsvalue(S, reply->get());
            return 1;
        },
        "get_api_itemid_info_callback");
    return 1;
}

int get_status_info(const RefType& ref, lua_State* L) {
    push_jsvalue(L, get_status_object(ref));
    return 1;
}

int get_inventory_counts(const RefType& ref, lua_State* L) {
    const auto counts = read_inventory_counts(ref);
    createtable(L, 0, static_cast<int>(counts.size()));
    for (const auto& [item, count] : counts) {
        // Item ids are pushed as numbers, so a script must index the table with a number, not with
        // its text form.
        StackValue<std::int64_t>::push_value(L, item);
        StackValue<std::int64_t>::push_value(L, count);
        rawset(L, -3);
    }
    return 1;
}

int can_read_state(const RefType& ref, lua_State* L) {
    pushboolean(L, state_valid(ref));
    return 1;
}

int json_to_table(const RefType&, lua_State* L) {
    const std::string text = peek_param<std::string>(L, 1);
    push_jsvalue(L, json_from_text(text));
    return 1;
}

int table_to_json(const RefType&, lua_State* L) {
    // An explicit nil counts as an argument and passes this test; only a call with no arguments at
    // all is refused.
    if (gettop(L) == 0) throw LuaError("Wrong paramater 1");
    const std::string text = json_to_text(lua_to_jsvalue(L));
    pushstring(L, text);
    return 1;
}

int simplexmldata_to_table(const RefType&, lua_State* L) {
    const std::string text = peek_param<std::string>(L, 1);
    // The element passed on below is a handle into this document, so the document must stay alive
    // until the push is done.
    const pugi::xml_document document = xml_from_text(text);
    push_xml_element(L, document.document_element());
    return 1;
}

int parse_request_param_string(const RefType&, lua_State* L) {
    const std::string text = peek_param<std::string>(L, 1);
    auto pairs = read_pairs(text);
    // Text that cannot be read gives no result, which a Lua assignment sees as nil; a readable
    // text without pairs gives an empty table.
    if (!pairs) return 0;
    createtable(L, static_cast<int>(pairs->size()), 0);
    int index = 0;
    for (const auto& [key, value] : *pairs) {
        // Each entry has the shape that read_params_table accepts, so a script can pass the list
        // on to submit_page. Pairs a=1 and b=2 become {{key="a",value="1"},{key="b",value="2"}},
        // in order and with duplicates kept.
        createtable(L, 0, 2);
        pushstring(L, "key");
        pushbytestring(L, key);
        rawset(L, -3);
        pushstring(L, "value");
        pushbytestring(L, value);
        rawset(L, -3);
        rawseti(L, -2, ++index);
    }
    return 1;
}

int block_lua_scripting(const RefType& ref, lua_State*) {
    // Page functions called from now on answer with the blocked page; a request that is already
    // past its check carries on.
    ref_lua_blocked(ref).store(true);
    return 0;
}

int grumvale_log_time_interval(const RefType& ref, lua_State* L) {
    const std::string label = scripting::tostring(L, 1);
    // Removing the label moves the function to index 1. For (label, f, x) the stack becomes (f, x)
    // and then (f).
    remove(L, 1);
    settop(L, 1);  // the function alone: it is called with no arguments
    const int status = trace_call(ref, "lua:" + label, [&] { return call(L, 0, multret); });
    if (status != status_ok) throw LuaError(error_text(L, -1));
    // The call consumed the function, so everything left on the stack is its results, and all of
    // them go back to the script.
    return gettop(L);
}

int list_custom_autoload_script_files(const RefType&, lua_State* L) {
    const auto names = custom_autoload_scripts();
    createtable(L, static_cast<int>(names.size()), 0);
    int index = 0;
    for (const auto& name : names) {
        pushstring(L, name);
        rawseti(L, -2, ++index);
    }
    return 1;
}

int get_current_grumvale_version(const RefType&, lua_State* L) {
    pushstring(L, grumvale_version());
    return 1;
}

std::string version_from_reply(const std::string& body) {
    // The length is tested first, so the pattern never runs on a long body. "1.2.3-beta" is
    // returned unchanged, while an empty body or one with a space gives "?".
    if (body.size() <= kMaxVersionReply && regex_matches("^[0-9A-Za-z.-]+$", body)) return body;
    return "?";
}

int get_latest_grumvale_version(const RefType&, lua_State* L) {
    const std::string url = lookup_env(kVersionUrlVariable).value_or(kDefaultVersionUrl);
    // A reply past the read bound is no version, like any reply longer than a version may be.
    const std::optional<std::string> reply = fetch_url_within(version_id(), mkuri(url), kVersionReplyReadBytes);
    pushstring(L, reply ? version_from_reply(*reply) : "?");
    return 1;
}

int get_shutdown_secret_key(const RefType& ref, lua_State* L) {
    pushstring(L, ref.globalstuff->shutdown_key);
    return 1;
}

void register_debug_print(lua_State* L, const RefType& ref) {
    // The closure keeps its own copy of ref because scripts call it long after registration. The
    // timed action is empty: the call is made for its log line.
    register_host_function(L, "grumvale_debug_print", [ref](std::string text) {
        time_lua_action(ref, "grumvale_debug_print: " + text, [] {});
    });
}

}  // namespace grumvale::lua
