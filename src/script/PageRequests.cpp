/*
 * Turns a Lua script's request for a page into a queued page request and puts the page text and
 * URI that come back on the Lua stack. The synchronous and the asynchronous entry point share one
 * path: arguments are read from the stack, parse_submit_request checks them, and only then is
 * anything queued; they differ in who waits for the page. Both look at the context's blocked flag
 * before they read an argument, so a blocked script gets the blocked page even when its arguments
 * are wrong. Link building uses the same URL check and query encoding but queues nothing.
 */
#include "script/PageRequests.h"

#include <memory>

#include "base/Log.h"
#include "base/Masking.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "base/Globals.h"
#include "game/Api.h"
#include "script/Guard.h"
#include "game/Requests.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

using PageAndUri = std::pair<std::string, std::string>;

// The URL a script gave: a reference whose path begins with "/" and which has no query.
Uri checked_url(const std::string& url, const std::string& prefix) {
    // Text that does not parse is quoted as given, while a parsed but refused URL is shown in its
    // display form. "fight.php" fails for want of the leading "/", and "/fight.php?a=1" fails
    // because with_query adds the "?" itself.
    std::optional<Uri> uri = parse_uri_reference(url);
    if (!uri) throw LuaError(prefix + show_string(url));
    if (uri->path.empty() || uri->path.front() != '/' || !uri->query.empty()) throw LuaError(prefix + uri->display());
    return *uri;
}

// path?pairs, with "[" and "]" percent-encoded, as a parsed URI; nothing when it does not parse.
std::pair<std::string, std::optional<Uri>> with_query(const Uri& uri, const Params& pairs) {
    std::string text = uri.path + "?";
    // Square brackets are not legal in a URI query, so they are escaped before the text is parsed.
    // With path "/x.php" and encoded pairs "a[]=1" the text becomes "/x.php?a%5B%5D=1". The text
    // is returned even when parsing fails, because callers quote it in their error.
    for (char c : form_encode_pairs(pairs)) {
        if (c == '[')
            text += "%5B";
        else if (c == ']')
            text += "%5D";
        else
            text += c;
    }
    auto parsed = parse_uri_reference(text);
    return {text, parsed};
}

// The third argument may be left out: that gives nullopt, while an empty table gives an empty
// list. parse_submit_request treats the two differently, so they must not be merged.
std::optional<Params> read_page_arguments(lua_State* L, const char* name, std::string& method, std::string& url) {
    if (gettop(L) < 2) throw LuaError(std::string("Not enough parameters to ") + name);
    method = peek_param<std::string>(L, 1);
    url = peek_param<std::string>(L, 2);
    return read_params_table(L, 3);
}

// A page and a failure page alike give their text and URI.
PageAndUri page_and_uri(PageResult result) { return {std::move(result.page.body), result.page.uri.text()}; }

// Lua takes the top two values in the order they were pushed, so the script receives the text
// first and the URI second.
int push_page(lua_State* L, const PageAndUri& page) {
    pushbytestring(L, page.first);
    pushstring(L, page.second);
    return 2;
}

// The callback holds its own copy of ref, since Lua may call it after this function has returned.
// A blocked script thus still gets a function to call, just as it does from an unblocked async
// request.
void push_blocked_callback(lua_State* L, const RefType& ref) {
    guard_host_call(
        L, [ref](lua_State* S) { return page_loading_blocked_response(ref, S); }, "async_submit_page_callback");
}

}  // namespace

Params table_to_string_pairs(lua_State* L, int index) {
    // The pushes below would shift what a negative index refers to, so it is made absolute first:
    // with 3 values on the stack, -1 becomes 3.
    if (index < 0) index = gettop(L) + index + 1;
    Params pairs;
    pushnil(L);
    while (next(L, index)) {
        const LuaValueType key = type_at(L, -2);
        const LuaValueType value = type_at(L, -1);
        // Types are tested instead of converted, so a number such as 5 is refused. Lua's string
        // conversion can also change a number key in place, which would upset the next step of the
        // traversal.
        if (key != LuaValueType::TSTRING || value != LuaValueType::TSTRING) {
            pop(L, 2);
            throw LuaError(std::string("Table keys/values are not strings: (") + value_type_text(key) + "," +
                           value_type_text(value) + ")");
        }
        pairs.emplace_back(tobytestring(L, -2), tobytestring(L, -1));
        // Only the value goes; the key stays on top because next needs it to find the following
        // entry.
        pop(L, 1);
    }
    return pairs;
}

std::optional<Params> read_params_table(lua_State* L, int index) {
    if (isnoneornil(L, index)) return std::nullopt;
    if (!istable(L, index)) {
        throw LuaError("ERROR: param " + std::to_string(index) + " not a table parameter (" +
                       value_type_text(type_at(L, index)) + ")");
    }
    if (index < 0) index = gettop(L) + index + 1;
    Params params;
    // A gap ends the list: with entries at 1 and 3 but none at 2, only the first is read.
    for (int k = 1;; ++k) {
        rawgeti(L, index, k);
        if (isnoneornil(L, -1)) {
            pop(L, 1);
            return params;
        }
        if (!istable(L, -1)) {
            pop(L, 1);
            throw LuaError("Wrong types for params table");
        }
        // Fields other than "key" and "value" are tolerated, but they too must have string keys
        // and string values. The fields are copied out, so the entry can be popped before they are
        // searched.
        const Params fields = table_to_string_pairs(L, -1);
        pop(L, 1);
        const std::string* key = nullptr;
        const std::string* value = nullptr;
        for (const auto& [name, text] : fields) {
            if (name == "key" && key == nullptr) key = &text;
            if (name == "value" && value == nullptr) value = &text;
        }
        if (key == nullptr || value == nullptr) throw LuaError("key or value missing from param table");
        params.emplace_back(*key, *value);
    }
}

// The URL is checked before the method, so a call with both wrong reports the URL. For "/a.php"
// with the pair x=1, GET gives the URI "/a.php?x=1" and no form, while POST gives "/a.php" with
// the pair as its form. The method must match exactly, so "get" is refused.
SubmitRequest parse_submit_request(const std::string& method, const std::string& url, std::optional<Params> pairs) {
    const Uri uri = checked_url(url, "submit page error: unknown url ");
    if (method == "GET") {
        if (!pairs) return SubmitRequest{uri.path, std::nullopt};
        auto [text, parsed] = with_query(uri, *pairs);
        if (!parsed) throw LuaError("submit page error: uri " + show_string(text) + " not recognized.");
        return SubmitRequest{parsed->text(), std::nullopt};
    }
    if (method == "POST") {
        // Only a missing table is refused; an empty one is a valid POST with an empty form.
        if (!pairs) throw LuaError("submit page error: parameters Nothing not recognized.");
        return SubmitRequest{uri.path, std::move(*pairs)};
    }
    throw LuaError("submit page error: unknown method " + show_string(method) + ", should be GET or POST");
}

QueuedPage build_page_request(const RefType& ref, const std::string& method, const std::string& url,
                              std::optional<Params> pairs) {
    const SubmitRequest request = parse_submit_request(method, url, std::move(pairs));
    return ref_queue_page(ref, mkuri(request.uri), request.form);
}

int raw_submit_page(const RefType& ref, lua_State* L) {
    time_lua_action(ref, "> submit_page_func", [] {});
    if (ref_lua_blocked(ref).load()) return page_loading_blocked_response(ref, L);
    std::string method, url;
    std::optional<Params> pairs = read_page_arguments(L, "submit_page", method, url);
    // finish() is called in the script's own thread, so the script stands still until the page is
    // there. The log gets the masked URI, the script the full one.
    const PageAndUri page = page_and_uri(build_page_request(ref, method, url, std::move(pairs))->finish());
    time_lua_action(ref, "< submit_page_func " + masked_uri_text(page.second), [] {});
    return push_page(L, page);
}

int raw_async_submit_page(const RefType& ref, lua_State* L) {
    time_lua_action(ref, "> async_submit_page_func", [] {});
    if (ref_lua_blocked(ref).load()) {
        push_blocked_callback(L, ref);
        return 1;
    }
    std::string method, url;
    std::optional<Params> pairs = read_page_arguments(L, "async_submit_page", method, url);
    // Queued here, so that it keeps its place among the script's requests; finished on a thread of its
    // own, since the script need not wait for it.
    auto loaded = finish_in_background("proxy:process", build_page_request(ref, method, url, std::move(pairs)));
    time_lua_action(ref, "< async_submit_page_func requested", [] {});
    // The page is pushed on S, the state that calls the callback, which may be another coroutine
    // than L. The lambda shares ownership of loaded, so the result outlives this call.
    guard_host_call(
        L,
        [ref, loaded](lua_State* S) {
            const PageAndUri page = page_and_uri(loaded->read().get());
            time_lua_action(ref, "< async_submit_page_func result " + masked_uri_text(page.second), [] {});
            return push_page(S, page);
        },
        "async_submit_page_callback");
    return 1;
}

// The table is read before the URL is checked, so its errors are reported first. Without a table
// the parsed URL is given back as text; an empty table still goes through with_query.
int raw_make_href(const RefType&, lua_State* L) {
    const std::string url = peek_param<std::string>(L, 1);
    const std::optional<Params> pairs = read_params_table(L, 2);
    const Uri uri = checked_url(url, "make_href error: unknown url ");
    if (!pairs) {
        pushstring(L, uri.text());
        return 1;
    }
    auto [text, parsed] = with_query(uri, *pairs);
    if (!parsed) throw LuaError("make_href error: uri " + show_string(text) + " not recognized.");
    pushstring(L, parsed->text());
    return 1;
}

int page_loading_blocked_response(const RefType& ref, lua_State* L) {
    // Fetched before anything is pushed, so an exception here leaves the stack as it was.
    const std::string pwd = get_api_info(ref).pwd_token;
    scripting::pushstring(L, "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a href=\""
                             "/custom-clear-lua-script-cache?pwd=" +
                                 pwd + "\" style=\"color: green\">Reset</a></body></html>");
    scripting::pushstring(L, kBlockedPageUrl);
    return 2;
}

}  // namespace grumvale::lua
