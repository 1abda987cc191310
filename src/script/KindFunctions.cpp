/*
 * Fills a Lua state with host functions by walking one constant table and then branching on the
 * script kind. Table entries and single named bindings pass through a small forwarding helper,
 * while the state, chat and debug functions have registrars of their own that take the same Lua
 * state and context. Nothing is remembered here between calls.
 */
#include "script/KindFunctions.h"

#include "script/DataFiles.h"
#include "script/Guard.h"
#include "script/PageRequests.h"
#include "script/ScriptFunctions.h"
#include "script/StateFunctions.h"

namespace grumvale::lua {

namespace {

struct Named {
    const char* name;
    int (*function)(const RefType&, lua_State*);
};

// An entry here reaches every kind, since the loop over it runs before the switch.
constexpr Named kCommon[] = {
    {"raw_make_href", raw_make_href},
    {"get_inventory_counts", get_inventory_counts},
    {"get_status_info", get_status_info},
    {"json_to_table", json_to_table},
    {"table_to_json", table_to_json},
    {"simplexmldata_to_table", simplexmldata_to_table},
    {"get_fallback_choicespoilers", get_fallback_choicespoilers},
    {"get_pulverize_groups", get_pulverize_groups},
    {"get_current_grumvale_version", get_current_grumvale_version},
    {"get_latest_grumvale_version", get_latest_grumvale_version},
    {"get_shutdown_secret_key", get_shutdown_secret_key},
    {"grumvale_log_time_interval", grumvale_log_time_interval},
    {"can_read_state", can_read_state},
    {"list_custom_autoload_script_files", list_custom_autoload_script_files},
    {"block_lua_scripting", block_lua_scripting},
    {"parse_request_param_string", parse_request_param_string},
    {"get_recipes", get_recipes},
};

void raw(lua_State* L, const RefType& ref, const char* name, int (*function)(const RefType&, lua_State*)) {
    register_raw_function(L, ref, name, function);
}

// Shared by AUTOMATE and INTERCEPT, so a function added here reaches both; the two page-submitting
// functions are bound for no other kind.
void page_script_functions(lua_State* L, const RefType& ref) {
    register_set_state(L, ref);
    register_get_state(L, ref);
    raw(L, ref, "raw_submit_page", raw_submit_page);
    raw(L, ref, "raw_async_submit_page", raw_async_submit_page);
    raw(L, ref, "get_api_itemid_info", get_api_itemid_info);
}

}  // namespace

void register_script_functions(lua_State* L, ScriptKind kind, const RefType& ref) {
    for (const Named& f : kCommon) raw(L, ref, f.name, f.function);
    // There is no default case: a kind without its own case would still get the common table and
    // the debug printer, but nothing more.
    switch (kind) {
    case ScriptKind::WHENEVER:
        raw(L, ref, "get_character_name", get_character_name);
        raw(L, ref, "get_player_id", get_player_id);
        register_set_chat_state(L, ref);
        register_get_chat_state(L, ref);
        break;
    case ScriptKind::PROCESS:
        register_set_state(L, ref);
        register_get_state(L, ref);
        register_reset_fight_state(L, ref);
        raw(L, ref, "get_api_itemid_info", get_api_itemid_info);
        break;
    // Unlike PROCESS, this kind gets no register_set_state call, only the getter's.
    case ScriptKind::PRINTER:
        register_get_state(L, ref);
        register_reset_fight_state(L, ref);
        raw(L, ref, "get_api_itemid_info", get_api_itemid_info);
        break;
    case ScriptKind::AUTOMATE:
    case ScriptKind::INTERCEPT:
        page_script_functions(L, ref);
        break;
    }
    register_debug_print(L, ref);
}

}  // namespace grumvale::lua
