#include "proxy/PagePipeline.h"

#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/Console.h"
#include "base/ErrorBox.h"
#include "base/Log.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "proxy/ContextBuilding.h"
#include "proxy/DataFileUpdate.h"
#include "proxy/LocalPages.h"
#include "proxy/Server.h"
#include "proxy/Responses.h"
#include "script/Runners.h"
#include "store/State.h"
#include "game/Requests.h"

namespace grumvale {

namespace {

// The local pages that need the session's pwd, in the order they are looked for.
constexpr std::array<std::string_view, 4> kPwdPages = {"/custom-clear-lua-script-cache", "/custom-logs",
                                                       "/custom-settings", "/grumvale-automation-script"};

// The daily data-file check, in a thread of its own that the handler does not wait for. Most checks
// would return at once: their stamps are read here and no thread is started for them.
void start_data_file_check() {
    if (data_file_check_due(Clock::now())) fork_labelled("proxy:updatedatafiles", update_data_files_now);
}

// The header list of a fetched page as extra headers of our own answer: its framing headers describe
// the game's body, not the printed one, so they are left out.
HeaderList page_headers_for_answer(const HeaderList& headers) {
    HeaderList kept;
    for (const auto& header : headers) {
        if (header.first == "Content-Length" || header.first == "Transfer-Encoding") continue;
        kept.push_back(header);
    }
    return kept;
}

std::string failure_box_text(const char* prefix, const lua::ScriptFailure& failure) {
    return prefix + failure.message + "\n" + failure.traceback;
}

// The page through the context's page function, in this thread.
PageResult fetch_processed(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return ref_processpage(ref, uri, form);
}

// Without valid state the local page does not run: the request is fetched as a game page instead.
Response answer_local_page(const RefType& ref, const Uri& uri, const MaybeParams& form, const LocalAction& action) {
    if (ref.state_ok || uri.path == "/login.php") return action();
    console_line(
        "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
        "don't log in while in valhalla!");
    PageResult result = fetch_processed(ref, uri, form);
    const PageTriple& page = result.page;
    if (result.failure) return make_html_response(page.body, page.uri);
    if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php")
        return make_html_response(red_error_box("Error: grumvale can't read state!", page.body), page.uri);
    return run_printer(ref, uri, page.uri, page_headers_for_answer(page.headers), form, page.body);
}

PageResult intercept(const RefType& ref, const Uri& uri, const MaybeParams& form, const Params& merged) {
    lua::InterceptResult result = lua::run_intercept_script(ref, uri, merged, form ? "POST" : "GET");
    if (auto* failure = std::get_if<lua::ScriptFailure>(&result))
        return PageResult{true, PageTriple{red_error_box(failure_box_text("intercept.lua error: ", *failure),
                                                         "{ No page loaded. }"),
                                           mkuri("/error"), {}}};
    auto& [text, url] = std::get<std::pair<std::string, Uri>>(result);
    return PageResult{false, PageTriple{std::move(text), std::move(url), {}}};
}

// A page of the game: the intercept script or the fetch, then the automate and printer scripts.
Response answer_game_page(const RefType& incoming, const RefType& ref, const Uri& uri, const MaybeParams& form,
                          const Params& merged) {
    const std::string shown = log_display(uri);
    const bool valid = ref.state_ok;
    // The game's copy of the state is brought up to date while the session still exists.
    if (valid && uri.path == "/logout.php") storeServerState(ref, "logging out");

    PageResult result =
        valid ? trace_call(ref, "intercepting: " + shown, [&] { return intercept(ref, uri, form, merged); })
              : trace_call(ref, "run getpage for: " + shown, [&] { return fetch_processed(ref, uri, form); });
    PageTriple& page = result.page;
    if (result.failure) return make_html_response(std::move(page.body), page.uri);

    // The state may have become readable (a fresh login) or changed (a new life): load it again.
    RefType context = ref;
    if (!valid || page.uri.path == "/afterlife.php")
        context = trace_call(incoming, "make ref-2 for: " + shown, [&] { return make_ref(incoming); });

    if (context.state_ok) {
        lua::ScriptText automated = trace_call(context, "automating: " + shown, [&] {
            return lua::run_automate_script(context, uri, page.uri, page.body, merged);
        });
        if (auto* failure = std::get_if<lua::ScriptFailure>(&automated))
            return make_html_response(red_error_box(failure_box_text("automate.lua error: ", *failure), page.body),
                                      page.uri);
        page.body = std::get<std::string>(std::move(automated));
    }
    return trace_call(context, "run handle request for: " + shown,
                      [&] { return run_printer(context, uri, page.uri, {}, form, std::move(page.body)); });
}

Response dispatch(const RefType& incoming, const RefType& ref, const Uri& uri, const MaybeParams& form,
                  const Params& merged) {
    for (std::string_view local : kPwdPages) {
        if (uri.path == local)
            return answer_local_page(ref, uri, form,
                                     pwd_check(uri, merged, ref, *local_page(local, ref, uri, form, merged, run_printer)));
    }
    if (uri.path == "/login.php" && form)
        return answer_local_page(ref, uri, form, [&] { return local_login(uri, *form, incoming, ref, run_printer); });
    return answer_game_page(incoming, ref, uri, form, merged);
}

// Waits until the session's state database actions queued so far have run: the state writes of this
// page's scripts are in the database before the browser sees the page, so a crash after the answer
// loses none of them. A page that queued none (most) does not wait at all.
void wait_for_state_writes(const RefType& ref) {
    if (const SessionData& session = ref_sessiondata(ref)) session->state_actions->wait_for_none();
}

}  // namespace

Params merged_params(const Uri& uri, const MaybeParams& form) { return joined_params({uri_params(uri), form}); }

Response handle_browser_request(const Uri& uri, const MaybeParams& form, const RefType& incoming) {
    start_data_file_check();
    const std::string shown = log_display(uri);
    RefType ref = trace_call(incoming, "make ref for: " + shown, [&] { return make_ref(incoming); });
    Params merged = merged_params(uri, form);
    Response response =
        trace_call(ref, "run handler for: " + shown, [&] { return dispatch(incoming, ref, uri, form, merged); });
    wait_for_state_writes(ref);
    return response;
}

Response run_printer(const RefType& ref, const Uri& request_uri, const Uri& page_uri, HeaderList extra,
                     const MaybeParams& form, std::string page) {
    if (!ref.skip_printer) {
        page = trace_call(ref, "printing: " + log_display(request_uri), [&] {
            lua::ScriptText printed = lua::run_printer_script(
                ref, request_uri, page_uri, page, joined_params({uri_params(request_uri), uri_params(page_uri), form}));
            if (auto* failure = std::get_if<lua::ScriptFailure>(&printed))
                return red_error_box(failure_box_text("printer.lua error: ", *failure), page);
            return std::get<std::string>(std::move(printed));
        });
    }
    return trace_call(ref, "making response",
                      [&] { return make_html_response(std::move(page), page_uri, std::move(extra)); });
}

}  // namespace grumvale
