/*
 * Answers a few requests inside the proxy and performs the login on the browser's behalf. A path
 * lookup turns a request into a closure holding copies of its inputs, and the pwd guard can wrap
 * that closure, so neither the check nor the page's work happens until the action is run. The
 * handlers either build their HTML directly or pass a body to the printer step they were given.
 * The login sends the form to the game and looks for a cookie in the reply: without one the reply
 * goes to the printer, with one the session's status is replaced and reloaded before the redirect
 * is returned, and log compression is left running in the background.
 */
#include "proxy/LocalPages.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "base/Console.h"
#include "base/ErrorBox.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "game/Api.h"
#include "game/Requests.h"
#include "proxy/AscensionLogs.h"
#include "proxy/ContextBuilding.h"
#include "proxy/LogCompression.h"
#include "proxy/Server.h"
#include "proxy/Responses.h"
#include "script/Instances.h"
#include "script/Runners.h"
#include "store/State.h"

namespace grumvale {

namespace {

// The pointer refers into `params` and is valid only while that list lives unchanged. With
// duplicate names the first entry wins, and null means the name is absent, which callers keep
// apart from an empty value.
const std::string* first_param(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return &value;
    return nullptr;
}

// Returns a copy, so the result may outlive the list; a present but empty parameter gives an empty
// string, not nullopt.
std::optional<std::string> first_value(const Params& params, std::string_view name) {
    const std::string* value = first_param(params, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

const char* shown_bool(bool value) { return value ? "True" : "False"; }

std::string shown_header_names(const HeaderList& headers) {
    return show_list(headers, [](const std::pair<std::string, std::string>& h) { return show_string(h.first); });
}

Response clear_script_cache(const RefType& ref, const Uri& uri) {
    lua::clear_lua_instances(*ref_sessiondata(ref));
    // Scripts that stopped page loading (block_lua_scripting) may load pages again.
    ref_lua_blocked(ref).store(false);
    return make_html_response("Cleared Lua script cache.", uri);
}

// A missing "which" stays nullopt, so the page can tell it from an empty one, while a missing
// "pwd" is passed on as an empty string.
Response custom_logs(const Uri& uri, const Params& merged) {
    const std::string* pwd = first_param(merged, "pwd");
    return make_html_response(custom_logs_page(first_value(merged, "which"), pwd ? *pwd : std::string()), uri);
}

Response custom_settings(const RefType& ref, const Uri& uri, const MaybeParams& form, const Params& merged,
                         const PrinterStep& printer) {
    if (const std::string* action = first_param(merged, "action")) {
        // Any action other than "set state" is raised before anything is changed; a request
        // without an action just shows the page.
        if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
        auto set = first_value(merged, "stateset"), name = first_value(merged, "name"),
             value = first_value(merged, "value");
        // The state changes only when all three parameters are present. An empty value counts as
        // present, so it is passed on like any other.
        if (set && name && value) setOrUnsetState(ref, *set, *name, *value);
    }
    return printer(ref, uri, uri, {}, form, "Empty page.");
}

// The method given to the script is derived from the form: form parameters present, even an empty
// list, mean "POST", none means "GET". A script failure becomes an ordinary page at "/error"
// instead of an exception.
Response automation_script(const RefType& ref, const Uri& uri, const MaybeParams& form, const Params& merged,
                           const PrinterStep& printer) {
    lua::InterceptResult result = lua::run_intercept_script(ref, uri, merged, form ? "POST" : "GET");
    PageTriple page;
    if (auto* failure = std::get_if<lua::ScriptFailure>(&result)) {
        page = PageTriple{red_error_box("intercept.lua error: " + failure->message + "\n" + failure->traceback,
                                        "{ Grumvale automation script. }"),
                          mkuri("/error"), {}};
    } else {
        // Bound by reference so that the text and URI are moved out of the result rather than
        // copied.
        auto& [text, url] = std::get<std::pair<std::string, Uri>>(result);
        page = PageTriple{std::move(text), std::move(url), {}};
    }
    // Unlike the normal road, a failure page goes through the printer too.
    return printer(ref, uri, page.uri, {}, form, std::move(page.body));
}

// Takes over the session of a new login: a fresh status, the state and the game's state copy, and
// the compression of the character's finished ascension logs.
Response take_over_login(const RefType& incoming, const std::string& cookie, const PageTriple& reply,
                         const HeaderList& kept) {
    SessionDataType& session = *ref_sessiondata(incoming);
    StatusSlot slot = std::make_shared<OneSlot<StatusOutcome>>();
    // The new slot replaces the old one and both remembered statuses are cleared before anything
    // is loaded, so the previous login's status cannot be taken for the new one's.
    session.apistatus_mv.set(slot);
    session.apistatus_last.set(std::nullopt);
    session.apistatus_good.set(std::nullopt);

    RefType login = incoming;
    login.otherstuff->connection.cookie = cookie;
    login.processingstuff = page_processing();
    // The context builder starts a session's status load only for its very first context; the new
    // login's status is loaded here, with the new cookie, into the new slot that make_ref then reads.
    load_api_status(login, slot);
    login = make_ref(login);

    console_line("INFO: login.php -> getting server state");
    // Needs the status load started above; if that load failed, the exception leaves this function
    // and local_login answers with the game's reply instead.
    ApiInfo info = get_api_info(login);
    console_line("INFO: Logging in as " + info.character_name + " (ascension " +
                 std::to_string(info.ascension_number) + ")");
    std::optional<std::string> settings = fetchServerState(login);
    console_line("INFO: settings loaded: " + settings.value_or("nothing"));

    // A page-load database still open in this process is in use and stays as it is.
    LogOpenCheck is_open = login.globalstuff->logdb_is_open;
    // The task can outlast this call, so it owns copies of the name, number and open check. Only
    // ascensions below the current one are compressed: at ascension 12 it goes through 1 to 11.
    fork_labelled("proxy:compresslogs", [name = info.character_name, ascension = info.ascension_number, is_open] {
        compress_old_logs(name, ascension, is_open);
    });
    console_line("DEBUG login.php contents: " + shown_cut(reply.body));
    return make_redirect_response(reply.body, reply.uri, kept);
}

}  // namespace

bool pwd_matches(const Params& merged, const std::string& session_pwd) {
    const std::string* given = first_param(merged, "pwd");
    // No session pwd (none loaded, or empty in the status) opens nothing, not even an empty "pwd".
    return given != nullptr && !session_pwd.empty() && constant_time_equal(*given, session_pwd);
}

LocalAction pwd_check(const Uri& uri, const Params& merged, const RefType& ref, LocalAction action) {
    // Everything is captured by value because the guard may run after the caller's arguments are
    // gone. The status is fetched on each run, so the comparison uses the pwd known then, not the
    // one at creation.
    return [uri, merged, ref, action = std::move(action)]() -> Response {
        ApiInfo info = get_api_info(ref);
        if (pwd_matches(merged, info.pwd_token)) return action();
        return make_html_response("Invalid pwd field", uri);
    };
}

// Each branch returns, so the printer is moved into at most one closure. Paths must match exactly.
std::optional<LocalAction> local_page(std::string_view path, const RefType& ref, const Uri& uri,
                                      const MaybeParams& form, const Params& merged, PrinterStep printer) {
    if (path == "/custom-clear-lua-script-cache") return LocalAction([ref, uri] { return clear_script_cache(ref, uri); });
    if (path == "/custom-logs") return LocalAction([uri, merged] { return custom_logs(uri, merged); });
    if (path == "/custom-settings")
        return LocalAction([ref, uri, form, merged, printer = std::move(printer)] {
            return custom_settings(ref, uri, form, merged, printer);
        });
    if (path == "/grumvale-automation-script")
        return LocalAction([ref, uri, form, merged, printer = std::move(printer)] {
            return automation_script(ref, uri, form, merged, printer);
        });
    return std::nullopt;
}

// Names are compared exactly, including case. Repeated headers are all kept, since a login may set
// several cookies.
HeaderList kept_login_headers(const HeaderList& headers) {
    HeaderList kept;
    for (const auto& header : headers)
        if (header.first == "Set-Cookie" || header.first == "Location") kept.push_back(header);
    return kept;
}

std::optional<std::string> new_login_cookie(const HeaderList& kept) {
    std::optional<std::string> cookie;
    for (const auto& [name, value] : kept) {
        if (name != "Set-Cookie") continue;
        // Without a ";" find gives npos and substr keeps the whole value. For example "a=1;
        // path=/" followed by "b=2" gives "a=1; b=2".
        std::string pair = value.substr(0, value.find(';'));
        cookie = cookie ? *cookie + "; " + pair : pair;
    }
    return cookie;
}

Response local_login(const Uri& uri, const Params& form, const RefType& incoming, const RefType& ref,
                     const PrinterStep& printer) {
    const std::string* password = first_param(form, "password");
    // An absent password is not the same as an empty one: only a field that is present and empty
    // selects plain HTTP.
    const bool plain = password != nullptr && password->empty();
    console_line(plain ? "Logging in..." : "Logging in over https...");
    const ConnectionType& connection = ref_connection(ref);
    RequestSettings settings{std::nullopt, connection.useragent, connection.baseuri};
    PageTriple reply = plain ? singlereq(uri, form, settings, true) : singlereq_https(uri, form, settings, true);

    console_line("DEBUG: Login requested " + show_string(uri.path) + ", got " + show_string(reply.uri.path));
    HeaderList kept = kept_login_headers(reply.headers);
    // Header and cookie values are secrets of the new session: only names and presence are shown.
    console_line("  hdrs: " + shown_header_names(kept));
    console_line(std::string("  old_cookie = ") + shown_bool(connection.cookie.has_value()));
    std::optional<std::string> cookie = new_login_cookie(kept);
    console_line(std::string("  new_cookie = ") + shown_bool(cookie.has_value()));

    // Without a new cookie there is no session to take over, so the existing one is left untouched
    // and the game's reply is shown under its own URI.
    if (!cookie) {
        console_line("Error: No cookie from logging in!");
        console_line("  headers: " + shown_header_names(kept));
        console_line("  url: " + log_display(reply.uri));
        // The printer script sees the form, but never the password typed into it.
        return printer(ref, uri, reply.uri, kept, mask_password_fields(MaybeParams(form)), reply.body);
    }
    try {
        return take_over_login(incoming, *cookie, reply, kept);
    } catch (const std::exception& e) {
        console_line(std::string("Error: Failed to log in. Exception: ") + e.what());
        // The login itself succeeded at the game, so the browser still receives the reply with its
        // kept headers, new cookie included, even though the takeover failed.
        return make_html_response(reply.body, reply.uri, kept);
    }
}

}  // namespace grumvale
