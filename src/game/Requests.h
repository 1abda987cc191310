#pragma once
// Game requests: the session's page requests through its upstream channel (getpage), direct requests
// that follow redirects themselves (singlereq) or go over TLS (singlereq_https), plain GET and POST to
// web sources outside the game, the reload of the session's API status behind a page, and the
// scripted login with a challenge.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Uri.h"
#include "base/Context.h"
#include "http/Message.h"

namespace grumvale {

// Redirects one request may follow, counted across singlereq and getpage together; the next one
// fails the request with InternalError.
inline constexpr int kMaxRedirects = 20;
// The body of an API status answer: tens of KiB for a real character, a few MiB for a very large
// inventory. The status is kept whole per session and read on every page, so a larger one fails the
// status load instead of being read.
inline constexpr std::size_t kMaxApiStatusBytes = 4 * 1024 * 1024;

// What a direct request is sent with: the "Cookie" value (none for a login), the user agent, and the
// base that relative request URIs are resolved against.
struct RequestSettings {
    std::optional<std::string> cookie;
    std::string useragent;
    Uri baseuri;
};

// GET with no cookie; the body as text. Redirects are not followed and the status is not looked at.
std::string fetch_url(const std::string& useragent, const Uri& uri);
// fetch_url reading at most max_body bytes of the body: nothing when the body is longer.
std::optional<std::string> fetch_url_within(const std::string& useragent, const Uri& uri, std::size_t max_body);
// Form POST with no cookie; the body as text.
std::string post_url(const std::string& useragent, const Uri& uri, const Params& fields);

// A redirect target as the server sent it. Text that is no URI reference is reported on the console
// and read again with every blank replaced by "+"; nothing when that fails too.
std::optional<Uri> parse_location(std::string_view text);

// One request (a form POST with fields, else a GET). Unless no_redirect is set, a 3xx answer is
// followed with a GET to its "Location", carrying the first "Set-Cookie" pair of that answer in place
// of the cookie, and only to the host the answer came from. The result's headers are the "Set-Cookie"
// headers of every followed answer in order, then the final answer's headers.
PageTriple singlereq(const Uri& uri, const MaybeParams& fields, const RequestSettings& settings, bool no_redirect);
// The same request over TLS, never through the upstream proxy, no redirects; the headers of the
// result are only the answer's "Set-Cookie" headers. The flag is accepted and ignored.
PageTriple singlereq_https(const Uri& uri, const MaybeParams& fields, const RequestSettings& settings,
                           bool no_redirect);

// getpage: the session's game request, on the context's upstream channel. Queuing, in the caller's
// thread, takes the request's place on the channel (so requests are answered in the order they were
// queued); with `reload` a new status slot replaces the session's current one at once and the status
// request is queued right behind the page, its load started on a thread of its own
// ("HTTP:load_api_status_to_mv"), which connects while the page is exchanged and fills the slot once
// its answer is in (without a thread, it runs in the page's thread right after the page). Finishing
// waits for the request's turn, makes the exchange on a fresh connection (both ending by the page's
// deadline when the context has one, the status load's too), logs its time in the http
// log, and follows redirects: relative ones through the channel again (with the same `reload`),
// absolute ones with singlereq. The slot is filled on every path, failures included.
QueuedFetch queue_getpage(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload);
// Both halves in this thread.
FetchedPage getpage(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload);

// "/api.php?what=status,inventory&for=grumvale+<version>+by+Quarnel&format=json".
std::string api_status_path();
// Loads the session's API status into the slot and records it in apistatus_last (and, when it is a
// status object, in apistatus_good). Every failure becomes the slot's outcome: it never raises.
// A body past kMaxApiStatusBytes is not read: the load fails.
// An answer that is not a JSON object is kept in "DEBUG-invalid-api-result.json".
void load_api_status(const RefType& ref, const StatusSlot& slot);

// Logs in with the challenge of the game's login form, sending md5(password hash ":" challenge) and
// never the hash itself. The cookie of the login answer ("Set-Cookie" pairs joined by "; "), or
// nothing when it sets none. InternalError when the login page lacks exactly one challenge.
std::optional<std::string> login_with_challenge(const std::string& useragent, const Uri& baseuri,
                                                const std::string& loginname, const std::string& password_hash);

}  // namespace grumvale
