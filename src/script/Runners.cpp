/*
 * Gives each script file a runner that prepares the argument pairs, runs the script and reduces
 * the returned values to the form its caller needs. The runners for page-like text go through
 * page_script, which chains run and one_string; the intercept runner calls run itself and checks
 * for two values. Because run catches ScriptReadError, its users see one failure type, while the
 * bot runner bypasses it. No state is kept here between calls.
 */
#include "script/Runners.h"

#include "script/Instances.h"
#include "script/RunProtocol.h"

namespace grumvale::lua {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The page's URI comes first here, but the public runners take the request's first; both have the
// same type, so a swap would compile unnoticed. A request for "/a.php" answered by "/b.php" gives
// path "/b.php" and requestpath "/a.php".
Pairs page_pairs(const Uri& page_uri, const Uri& request_uri) {
    return {{"path", page_uri.path},
            {"query", page_uri.query},
            {"requestpath", request_uri.path},
            {"requestquery", request_uri.query}};
}

// Runs the script; an unreadable file becomes a failure naming it.
RunOutcome run(ScriptKind kind, const std::string& path, const RefType& ref, TextMember member, const Pairs& pairs,
               const std::string& text, const Params& params) {
    try {
        // The lambda borrows the pairs, text and parameters by reference, so it is valid only
        // while this call lasts and must not be stored. Exceptions other than ScriptReadError pass
        // through.
        return run_lua_code(kind, path, ref, [&](lua_State* L) { set_page_script_globals(member, pairs, text, params, L); });
    } catch (const ScriptReadError& e) {
        return ScriptFailure{e.what(), ""};
    }
}

// Success means exactly one value that has text; an empty string counts. A script that returns "a"
// and "b" fails with the prefix followed by [Just "a",Just "b"], and one that returns a lone nil
// fails too. The outcome is taken by value so that a large page can be moved out instead of
// copied.
ScriptText one_string(RunOutcome outcome, const char* prefix) {
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
    LuaResults& results = std::get<LuaResults>(outcome);
    if (results.size() == 1 && results[0]) return std::move(*results[0]);
    return ScriptFailure{prefix + show_results(results), ""};
}

ScriptText page_script(ScriptKind kind, const char* path, const char* prefix, const RefType& ref,
                       const Uri& request_uri, const Uri& page_uri, const std::string& page, const Params& params) {
    // The page goes in as bytes, so its content reaches the script without text conversion.
    return one_string(run(kind, path, ref, TextMember::Bytes, page_pairs(page_uri, request_uri), page, params), prefix);
}

}  // namespace

ScriptText run_process_page_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri,
                                   const std::string& page, const Params& params) {
    return page_script(ScriptKind::PROCESS, kProcessPageScript, "Lua process call error, return values = ", ref,
                       request_uri, page_uri, page, params);
}

ScriptText run_printer_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri, const std::string& page,
                              const Params& params) {
    return page_script(ScriptKind::PRINTER, kPrinterScript, "Lua printer call error, return values = ", ref,
                       request_uri, page_uri, page, params);
}

ScriptText run_automate_script(const RefType& ref, const Uri& request_uri, const Uri& page_uri,
                               const std::string& page, const Params& params) {
    return page_script(ScriptKind::AUTOMATE, kAutomateScript, "Lua automate call error, return values = ", ref,
                       request_uri, page_uri, page, params);
}

// The chat reply takes the place of the page, so the script finds it in "text" and the reply's URI
// in "path" and "query".
ScriptText run_chat_script(const RefType& ref, const Uri& request_uri, const Uri& reply_uri, const std::string& reply,
                           const Params& params) {
    return page_script(ScriptKind::WHENEVER, kChatScript, "Lua chat call error, return values = ", ref, request_uri,
                       reply_uri, reply, params);
}

ScriptText run_sendchat_script(const RefType& ref, const Uri& request_uri, const Params& params) {
    // There is no reply at this point, so "path" and "query" are left out and "text" is empty; the
    // script has the request and its parameters to work with.
    const Pairs pairs{{"requestpath", request_uri.path}, {"requestquery", request_uri.query}};
    return one_string(run(ScriptKind::WHENEVER, kSendchatScript, ref, TextMember::Text, pairs, "", params),
                      "Lua chat call error, return values = ");
}

void run_sentchat_script(const RefType& ref, const std::string& reply) {
    // The argument table holds the reply as "text" and the display form of an empty parameter
    // list, with no request details.
    run(ScriptKind::WHENEVER, kSentchatScript, ref, TextMember::Bytes, {}, reply, {});
}

InterceptResult run_intercept_script(const RefType& ref, const Uri& request_uri, const Params& params,
                                     const std::string& request_type) {
    static constexpr const char* kPrefix = "Lua intercept call error, return values = ";
    const Pairs pairs{{"requestpath", request_uri.path}, {"requestquery", request_uri.query}, {"request_type", request_type}};
    RunOutcome outcome = run(ScriptKind::INTERCEPT, kInterceptScript, ref, TextMember::Text, pairs, "", params);
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return *failure;
    const LuaResults& results = std::get<LuaResults>(outcome);
    // Both values must be present and have text: the page first, then the URI. Returning a page
    // alone, or a page and nil, gives a failure that lists what came back.
    if (results.size() != 2 || !results[0] || !results[1]) return ScriptFailure{kPrefix + show_results(results), ""};
    // Decided here, so the pipeline never meets a URL that is no URI reference.
    std::optional<Uri> uri = parse_uri_reference(*results[1]);
    if (!uri) return ScriptFailure{kPrefix + show_results(results), ""};
    return std::make_pair(*results[0], *uri);
}

void run_bot_script(const RefType& ref, const std::string& script_path) {
    // Called without run, so a read error reaches the caller. The script's table has just an empty
    // "text" and the display form of no parameters.
    run_lua_code(ScriptKind::INTERCEPT, script_path, ref,
                 [](lua_State* L) { set_page_script_globals(TextMember::Text, {}, "", {}, L); });
}

}  // namespace grumvale::lua
