#pragma once
// The pages the proxy answers itself and the local login. Four pages are for the logged-in player
// only and open only for the session's pwd: clearing the script cache, the ascension logs, the
// settings page and the automation script run as a page. The login form is sent to the game by the
// proxy itself, which then takes over the new session at once (status, state copy, compression of
// old ascension logs) before the browser sees the answer. The page pipeline selects them by path and
// hands in its printer step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Context.h"
#include "http/Message.h"

namespace grumvale {

// A local page or login, ready to run.
using LocalAction = std::function<Response()>;
// The page pipeline's printer step: (context, request URI, page URI, extra headers, form parameters,
// page bytes) to the response.
using PrinterStep = std::function<Response(const RefType&, const Uri&, const Uri&, HeaderList, const MaybeParams&,
                                           std::string)>;

// Whether the first "pwd" of the merged parameters equals the session's pwd. An empty session pwd
// never matches; the comparison takes the same time wherever the texts differ.
bool pwd_matches(const Params& merged, const std::string& session_pwd);

// The action guarded by the session's pwd: when run it waits for the session's API status (raising
// its failure) and runs the action only for a matching "pwd"; otherwise it answers
// "Invalid pwd field".
LocalAction pwd_check(const Uri& uri, const Params& merged, const RefType& ref, LocalAction action);

// The unguarded action of the local page at the path; none for a path that is no local page.
std::optional<LocalAction> local_page(std::string_view path, const RefType& ref, const Uri& uri,
                                      const MaybeParams& form, const Params& merged, PrinterStep printer);

// The "Set-Cookie" and "Location" pairs of a login reply, in their order.
HeaderList kept_login_headers(const HeaderList& headers);
// The name=value part of every "Set-Cookie" value (cut before its first ";"), joined with "; ";
// none without a "Set-Cookie".
std::optional<std::string> new_login_cookie(const HeaderList& kept);

// The local login of "/login.php" with form parameters: sent by the proxy (plain HTTP when the form's
// "password" is present and empty, else HTTPS) without redirects; with a new cookie the session is
// taken over and the answer is a 302 with the kept headers. `incoming` is the context the handler
// received, `ref` the request's built context. The "password" value reaches no line or script.
Response local_login(const Uri& uri, const Params& form, const RefType& incoming, const RefType& ref,
                     const PrinterStep& printer);

}  // namespace grumvale
