#pragma once
// Page requests from scripts: `raw_submit_page`, `raw_async_submit_page` and `raw_make_href`, the
// checks of method, URL and parameters, and the reading of parameter tables from Lua. A script's page
// goes through the context's page function like a browser's, and only the URL's path is used, so
// every request goes to the game server. Nothing invalid is ever queued.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

int raw_submit_page(const RefType& ref, lua_State* L);
int raw_async_submit_page(const RefType& ref, lua_State* L);
int raw_make_href(const RefType& ref, lua_State* L);

// The list of {key=..., value=...} entries at the index (1, 2, ... up to the first nil); nothing
// for none or nil there. LuaError for any other shape. Reads without metamethods.
std::optional<Params> read_params_table(lua_State* L, int index);
// Every (key, value) pair of the table at the index in `next` order; LuaError unless both are strings.
Params table_to_string_pairs(lua_State* L, int index);

// What the page function is asked for: the URI text and the form parameters of a POST.
struct SubmitRequest {
    std::string uri;
    MaybeParams form;
    bool operator==(const SubmitRequest&) const = default;
};

// Checks the method, URL and parameters; LuaError "submit page error: ..." otherwise. The pairs are
// taken over: a script's form may be large.
SubmitRequest parse_submit_request(const std::string& method, const std::string& url, std::optional<Params> pairs);

// Validates, then queues the request through the context's page function, in this thread; nothing is
// queued when the request is invalid.
QueuedPage build_page_request(const RefType& ref, const std::string& method, const std::string& url,
                              std::optional<Params> pairs);

// The answer to a script's page request while page loading is blocked: pushes the page text with a
// Reset link that carries the session's pwd, and the URL "/grumvale-page-loading-blocked"; gives 2.
int page_loading_blocked_response(const RefType& ref, lua_State* L);
inline constexpr const char* kBlockedPageUrl = "/grumvale-page-loading-blocked";

}  // namespace grumvale::lua
