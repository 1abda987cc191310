#include "game/Requests.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/Console.h"
#include "base/FileNames.h"
#include "http/Upstream.h"
#include "base/Json.h"
#include "base/Show.h"
#include "base/Text.h"
#include "base/Util.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/Platform.h"
#include "base/WorkerPool.h"
#include "base/Session.h"

namespace grumvale {

namespace {


HeaderList headers_named(const HeaderList& headers, std::initializer_list<std::string_view> names) {
    HeaderList out;
    for (const auto& header : headers)
        if (std::find(names.begin(), names.end(), header.first) != names.end()) out.push_back(header);
    return out;
}

// A cookie goes along a redirect only to the host that it came from.
bool same_host(const Uri& a, const Uri& b) { return iequals(a.host, b.host); }

// The name=value pair of a "Set-Cookie" value, without its attributes.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

Uri resolve_request_uri(const Uri& uri, const Uri& base) {
    std::optional<Uri> resolved = resolve_uri(uri, base);
    if (!resolved) throw InternalError("Cannot resolve " + uri.display() + " against " + base.display());
    return *resolved;
}

// The "Location" of a 3xx answer; without one the answer cannot be followed.
const std::string& redirect_location(const HeaderList& headers) {
    const std::string* location = find_header(headers, "Location");
    if (location == nullptr) throw InternalError("Error parsing redirect: No location header");
    return *location;
}

// Where a "Location" points, as the server wrote it (absolute or relative), read with
// parse_location's fallback for malformed targets; an I/O failure when it is no reference at all.
Uri redirect_target(const std::string& location) {
    std::optional<Uri> target = parse_location(location);
    if (!target) throw std::runtime_error("Invalid redirect location " + show_string(location));
    return *std::move(target);
}

void check_redirect_count(int followed, const Uri& from) {
    if (followed >= kMaxRedirects)
        throw InternalError("Too many redirects (more than " + std::to_string(kMaxRedirects) + ") at " + from.display());
}

PageTriple singlereq_counted(const Uri& uri, const MaybeParams& fields, const RequestSettings& settings,
                             bool no_redirect, int followed, const ReadLimits& limits = kUpstreamResponseLimits,
                             const ExchangeTimeouts& timeouts = {}) {
    Uri resolved = resolve_request_uri(uri, settings.baseuri);
    ExchangeResult reply =
        doHTTPreq(make_request(settings.useragent, settings.cookie, resolved, fields, true), limits, timeouts);
    if (no_redirect || reply.code / 100 != 3)
        return PageTriple{std::move(reply.body), std::move(reply.uri), std::move(reply.headers)};

    const std::string& location = redirect_location(reply.headers);
    std::optional<std::string> cookie = settings.cookie;
    if (const std::string* set_cookie = find_header(reply.headers, "Set-Cookie")) {
        cookie = cookie_pair(*set_cookie);
        console_line("set-cookie_single: " + mask_cookie_text(*cookie));
    }
    HeaderList shown = reply.headers;
    for (auto& [name, value] : shown)
        if (name == "Set-Cookie") value = mask_set_cookie(value);
    console_line("  DEBUG singlereq gotpage: " + masked_display(reply.uri));
    console_line("    hdrs: " + show_pairs(shown));
    console_line("    constructed cookie: " +
                 show_maybe(cookie, [](const std::string& c) { return show_string(mask_cookie_text(c)); }));

    const Uri target = redirect_target(location);
    check_redirect_count(followed, reply.uri);
    std::optional<Uri> next = resolve_uri(target, settings.baseuri);
    if (next && !same_host(*next, reply.uri)) cookie.reset();

    PageTriple page = singlereq_counted(target, std::nullopt, RequestSettings{cookie, settings.useragent, settings.baseuri},
                                        false, followed + 1, limits, timeouts);
    HeaderList headers = headers_named(reply.headers, {"Set-Cookie"});
    headers.insert(headers.end(), std::make_move_iterator(page.headers.begin()), std::make_move_iterator(page.headers.end()));
    page.headers = std::move(headers);
    return page;
}

// ---------------------------------------------------------------------------------------------
// getpage

// The time limits of a session request: an exchange on the page channel made while a page of the
// session has its turn ends by that page's deadline too, so that a stalled server holds the page, and
// the pages behind it, no longer.
ExchangeTimeouts request_timeouts(const ConnectionType& conn, const SessionData& session) {
    ExchangeTimeouts timeouts;
    if (conn.connkind != "s") return timeouts;
    if (const std::optional<PageDeadline> page = session->page_deadline.get())
        timeouts.within = Deadline{page->at, page->span, "page"};
    return timeouts;
}

// Waits for the request's turn on the channel, at most until the page's deadline when it has one:
// an earlier exchange that stalls must not hold this one for longer than its page may take.
void wait_for_turn(Turn& turn, const Uri& uri, const ExchangeTimeouts& timeouts) {
    if (!timeouts.within) return turn.wait();
    if (!turn.wait_until(timeouts.within->at))
        throw HttpRequestException(uri, std::make_exception_ptr(TimeoutError(timeouts.within->text())));
}

// What an API status answer is read within.
constexpr ReadLimits kApiStatusLimits{kMaxResponseHeadBytes, kMaxApiStatusBytes};

// Records a status load's outcome in the session and fills its slot; raises only for a slot that
// was filled already.
void deliver_status(const RefType& ref, const StatusSlot& slot, StatusOutcome outcome) {
    try {
        if (const SessionData& session = ref_sessiondata(ref)) {
            session->apistatus_last.set(outcome);
            if (const Json* status = outcome.value()) session->apistatus_good.set(*status);
        }
    } catch (const std::exception& e) {
        console_line(std::string("WARNING: API status not recorded: ") + e.what());
    }
    if (slot) slot->fill(std::move(outcome));
}

// The http-log message: the URI as the caller gave it, then the form fields as logs show them.
std::string request_message(const Uri& uri, const MaybeParams& fields) {
    std::string message = masked_display(uri);
    if (fields) message += " " + show_pairs(logged_fields(*fields));
    return message;
}

// The status of an "/api.php" page as its loader gives it.
StatusOutcome status_of_page(const std::function<PageTriple()>& page);

class StatusLoad;

// A game request with its place on the session's channel.
struct ChannelRequest {
    RefType ref;
    std::string message;  // the http-log message, made at once: the request holds the form, encoded
    bool reload = false;
    int followed = 0;  // redirects followed before this request
    ReadLimits limits = kUpstreamResponseLimits;  // its answer's, and those of the redirects it leads to
    ExchangeTimeouts timeouts;                    // the same
    TimePoint t0;
    Uri absolute;
    Request request;
    Turn turn;
    StatusSlot slot;              // the status slot that belongs to the page
    std::exception_ptr failure;  // what kept the request from being queued: finishing raises it
    // The status load behind a page with the reload flag, when no thread could be started for it: it
    // runs in the page's thread, right after the page's exchange.
    std::shared_ptr<StatusLoad> status_behind;
};

ChannelRequest queue_request(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload, int followed,
                             const ReadLimits& limits = kUpstreamResponseLimits);
FetchedPage finish_request(ChannelRequest r);

// The session's API status request, queued on its channel.
ChannelRequest queue_status_request(const RefType& ref) {
    return queue_request(ref, mkuri(api_status_path()), std::nullopt, false, 0, kApiStatusLimits);
}

// The load of the session's API status behind a page: its request is queued right behind the page's
// when the load is made; running it delivers the status to the slot.
class StatusLoad {
public:
    StatusLoad(RefType ref, StatusSlot slot)
        : ref_(std::move(ref)),
          slot_(std::move(slot)),
          request_(queue_status_request(ref_)) {}
    StatusLoad(const StatusLoad&) = delete;
    StatusLoad& operator=(const StatusLoad&) = delete;
    // A load that never ran (its page was dropped unfinished) still fills its slot: no status reader
    // may wait for ever.
    ~StatusLoad() {
        if (!request_) return;
        try {
            deliver_status(ref_, slot_, StatusOutcome(std::make_exception_ptr(
                                            InternalError("The status load behind a page did not run"))));
        } catch (const std::exception&) {
        }
    }

    // Once.
    void run() {
        if (!request_) return;
        ChannelRequest request = std::move(*request_);
        request_.reset();
        deliver_status(ref_, slot_, status_of_page([&] { return finish_request(std::move(request)).page; }));
    }

private:
    RefType ref_;
    StatusSlot slot_;
    std::optional<ChannelRequest> request_;
};

// Queues the status request right behind the page and starts its load on a thread of its own, which
// sends in its turn (on a connection made ready while the page is exchanged) and delivers the status
// once its answer is in: nobody waits for it but the status readers. Without a thread, the load is given back, to run in
// the page's thread right after the page.
std::shared_ptr<StatusLoad> start_status_load(const RefType& ref, const StatusSlot& slot) {
    auto load = std::make_shared<StatusLoad>(ref, slot);
    try {
        fork_labelled("HTTP:load_api_status_to_mv", [load] { load->run(); });
        return nullptr;
    } catch (const std::exception&) {
        return load;
    }
}

ChannelRequest queue_request(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload, int followed,
                             const ReadLimits& limits) {
    ChannelRequest r;
    r.ref = ref;
    r.message = request_message(uri, fields);
    r.reload = reload;
    r.followed = followed;
    r.limits = limits;
    r.t0 = Clock::now();
    // The slot first: once a new one is installed, every later status read waits for it, so from
    // here on each path must fill it.
    try {
        const SessionData& session = ref_sessiondata(ref);
        if (!session) throw InternalError("Game request without a server session");
        if (reload) {
            r.slot = std::make_shared<OneSlot<StatusOutcome>>();
            session->apistatus_mv.set(r.slot);
        } else {
            r.slot = session->apistatus_mv.get();
        }
    } catch (const std::exception&) {
        r.failure = std::current_exception();
        return r;
    }
    try {
        const ConnectionType& conn = ref_connection(ref);
        if (!conn.connchan) throw InternalError("Game request without an upstream channel");
        UriRequest request = make_request(conn.useragent, conn.cookie, resolve_request_uri(uri, conn.baseuri), fields, true);
        r.absolute = std::move(request.first);
        r.request = std::move(request.second);
        r.timeouts = request_timeouts(conn, ref_sessiondata(ref));
        r.turn = conn.connchan->take();
    } catch (const std::exception&) {
        r.failure = std::current_exception();
        if (reload) deliver_status(ref, r.slot, StatusOutcome(r.failure));
        return r;
    }
    // Queued on the same channel right behind the page, so that it sees the page's effect.
    if (reload) r.status_behind = start_status_load(ref, r.slot);
    return r;
}

// Waits for the request's turn, exchanges, and follows a redirect.
FetchedPage finish_request(ChannelRequest r) {
    if (r.failure) std::rethrow_exception(r.failure);
    const ConnectionType& conn = ref_connection(r.ref);

    ChannelExchange exchange(r.absolute, std::move(r.request), r.timeouts, r.limits);
    wait_for_turn(r.turn, r.absolute, r.timeouts);
    ConnChanReply answer = exchange.run();
    const TimePoint t1 = Clock::now();
    TimePoint previous = r.t0;
    if (answer.ok() && conn.lastdone) {
        conn.lastdone->modify([&](TimePoint last) {
            previous = last;
            return t1;
        });
    }
    r.turn.release();
    // Next on the channel: the status request behind the page, before anything the page leads to.
    if (r.status_behind) r.status_behind->run();

    if (!answer.ok()) throw HttpRequestException(r.absolute, answer.error());
    ConnChanResult& reply = *answer.value();
    Response& response = reply.response;
    // The time waited behind an earlier request of the same channel is not this request's.
    log_http_timing(r.ref, std::move(r.message), std::max(r.t0, previous), t1);

    // The body the channel received becomes the page's: moved, not copied.
    if (response.code / 100 != 3)
        return {PageTriple{std::move(response.body), std::move(reply.uri), std::move(response.headers)}, r.slot};

    const std::string& location = redirect_location(response.headers);
    Uri target = redirect_target(location);
    // A reference that names a host ("//host/path") leaves the session's server: it is followed like
    // an absolute one, so that the session's cookie stays with its own host.
    if (!target.is_absolute() && target.has_authority) {
        std::optional<Uri> resolved = resolve_uri(target, reply.uri);
        if (!resolved) throw std::runtime_error("Invalid redirect location " + show_string(location));
        target = *std::move(resolved);
    }
    check_redirect_count(r.followed, reply.uri);

    if (target.is_absolute()) {
        console_line("DEBUG ==> remote redirected " + masked_display(reply.uri) + " => " + masked_display(target));
        RequestSettings settings{same_host(target, reply.uri) ? conn.cookie : std::nullopt, conn.useragent,
                                 conn.baseuri};
        return {singlereq_counted(target, std::nullopt, settings, false, r.followed + 1, r.limits, r.timeouts),
                r.slot};
    }
    FetchedPage inner = finish_request(queue_request(r.ref, target, std::nullopt, r.reload, r.followed + 1, r.limits));
    HeaderList headers = headers_named(response.headers, {"Set-Cookie", "Location"});
    headers.insert(headers.end(), std::make_move_iterator(inner.page.headers.begin()),
                   std::make_move_iterator(inner.page.headers.end()));
    inner.page.headers = std::move(headers);
    return inner;
}

// getpage's queued half, finished by whoever holds it.
class QueuedGetpage final : public Queued<FetchedPage> {
public:
    explicit QueuedGetpage(ChannelRequest request) : request_(std::move(request)) {}
    FetchedPage finish() override { return finish_request(std::move(request_)); }

private:
    ChannelRequest request_;
};

// The status object of an "/api.php" answer; anything else is kept for inspection and refused.
Json decode_api_status(const std::string& body) {
    std::string problem;
    try {
        Json value = parse_json(body);
        if (value.is_object()) return value;
        problem = std::string("JSON value is not an object but ") + value.type_name();
    } catch (const JsonParseError& e) {
        problem = e.what();
    }
    try {
        write_file_via_temp(kInvalidApiResultFile, ".", body);
    } catch (const std::exception& e) {
        console_line(std::string("WARNING: cannot write ") + kInvalidApiResultFile + ": " + e.what());
    }
    throw ApiPageException(problem);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests outside the session

std::string fetch_url(const std::string& useragent, const Uri& uri) {
    return doHTTPreq(make_request(useragent, std::nullopt, uri, std::nullopt, true)).body;
}

std::optional<std::string> fetch_url_within(const std::string& useragent, const Uri& uri, std::size_t max_body) {
    std::optional<ExchangeResult> reply =
        doHTTPreq_within(make_request(useragent, std::nullopt, uri, std::nullopt, true),
                         ReadLimits{kMaxResponseHeadBytes, max_body});
    if (!reply) return std::nullopt;
    return std::move(reply->body);
}

std::string post_url(const std::string& useragent, const Uri& uri, const Params& fields) {
    return doHTTPreq(make_request(useragent, std::nullopt, uri, fields, true)).body;
}

std::optional<Uri> parse_location(std::string_view text) {
    if (std::optional<Uri> uri = parse_uri_reference(text)) return uri;
    console_line("BRASK SERVER BUG: parse failure, invalid URL received from server: " + show_string(text) +
                 " (shout at Pembry or Tolwick)");
    std::string replaced(text);
    std::replace(replaced.begin(), replaced.end(), ' ', '+');
    console_line("  using " + show_string(replaced) + " instead");
    return parse_uri_reference(replaced);
}

PageTriple singlereq(const Uri& uri, const MaybeParams& fields, const RequestSettings& settings, bool no_redirect) {
    return singlereq_counted(uri, fields, settings, no_redirect, 0);
}

PageTriple singlereq_https(const Uri& uri, const MaybeParams& fields, const RequestSettings& settings, bool) {
    Uri resolved = resolve_request_uri(uri, settings.baseuri);
    ExchangeResult reply = doHTTPSreq(make_request(settings.useragent, settings.cookie, resolved, fields, true));
    return PageTriple{std::move(reply.body), std::move(reply.uri), headers_named(reply.headers, {"Set-Cookie"})};
}

// ---------------------------------------------------------------------------------------------
// Session requests and the API status

QueuedFetch queue_getpage(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload) {
    return std::make_unique<QueuedGetpage>(queue_request(ref, uri, fields, reload, 0));
}

FetchedPage getpage(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload) {
    return finish_request(queue_request(ref, uri, fields, reload, 0));
}

std::string api_status_path() {
    return "/api.php?what=status,inventory&" + client_tag() + "&format=json";
}

namespace {

StatusOutcome status_of_page(const std::function<PageTriple()>& fetch) {
    return StatusOutcome::capture([&]() -> Json {
        PageTriple page = fetch();
        const std::string& path = page.uri.path;
        if (path == "/afterlife.php") throw InValhallaException();
        if (path == "/api.php") return decode_api_status(page.body);
        if (path == "/login.php" || path == "/maint.php") throw NotLoggedInException();
        console_line("WARNING: got uri: " + masked_display(page.uri) + " when raw-getting API");
        throw UrlMismatchException("/api.php", page.uri);
    });
}

}  // namespace

void load_api_status(const RefType& ref, const StatusSlot& slot) {
    deliver_status(ref, slot, status_of_page([&] { return finish_request(queue_status_request(ref)).page; }));
}

// ---------------------------------------------------------------------------------------------
// Login

std::optional<std::string> login_with_challenge(const std::string& useragent, const Uri& baseuri,
                                                const std::string& loginname, const std::string& password_hash) {
    const RequestSettings settings{std::nullopt, useragent, baseuri};
    PageTriple form = singlereq(mkuri("/"), std::nullopt, settings, false);
    auto matches = regex_groups("<input type=hidden name=challenge value=\"([0-9a-f]*)\">", form.body);
    if (matches.size() != 1)
        throw InternalError("Login page with " + std::to_string(matches.size()) + " challenges instead of one");
    const std::string& challenge = matches[0].at(0);

    const Params fields{{"loginname", loginname},
                        {"challenge", challenge},
                        {"response", md5_hex(password_hash + ":" + challenge)},
                        {"secure", "1"},
                        {"loggingin", "Yup."}};
    PageTriple reply = singlereq(mkuri("/login.php"), fields, settings, true);

    std::optional<std::string> cookie;
    for (const auto& [name, value] : reply.headers) {
        if (name != "Set-Cookie") continue;
        cookie = cookie ? *cookie + "; " + cookie_pair(value) : cookie_pair(value);
    }
    return cookie;
}

}  // namespace grumvale
