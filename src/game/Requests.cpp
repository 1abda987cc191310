#include "game/Requests.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/Console.h"
#include "base/FileNames.h"
#include "http/Upstream.h"
#include "base/Json.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/Platform.h"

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
                             bool no_redirect, int followed) {
    Uri resolved = resolve_request_uri(uri, settings.baseuri);
    ExchangeResult reply = doHTTPreq(make_request(settings.useragent, settings.cookie, resolved, fields, true));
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
    console_line("  DEBUG singlereq gotpage: " + reply.uri.display());
    console_line("    hdrs: " + show_pairs(shown));
    console_line("    constructed cookie: " +
                 show_maybe(cookie, [](const std::string& c) { return show_string(mask_cookie_text(c)); }));

    const Uri target = redirect_target(location);
    check_redirect_count(followed, reply.uri);
    std::optional<Uri> next = resolve_uri(target, settings.baseuri);
    if (next && !same_host(*next, reply.uri)) cookie.reset();

    PageTriple page = singlereq_counted(target, std::nullopt, RequestSettings{cookie, settings.useragent, settings.baseuri},
                                        false, followed + 1);
    HeaderList headers = headers_named(reply.headers, {"Set-Cookie"});
    headers.insert(headers.end(), std::make_move_iterator(page.headers.begin()), std::make_move_iterator(page.headers.end()));
    page.headers = std::move(headers);
    return page;
}

// ---------------------------------------------------------------------------------------------
// getpage

using PageAndSlot = std::pair<PageTriple, StatusSlot>;
// Shared, so that reading the slot copies no page; each run of the page waiter makes the one copy
// that it hands to its caller.
using PageOutcome = Outcome<std::shared_ptr<const PageAndSlot>>;

// The result of one request and, until it is run, the work that gives it (waiting for the reply,
// logging, following a redirect). The work runs once: on the request's "HTTP:mv_val" thread or on
// the thread of the first waiter, whichever comes first, so a caller that waits at once gets its
// page without a hand-off between threads.
class PageResultBox {
public:
    explicit PageResultBox(std::function<PageOutcome()> work = {}) : work_(std::move(work)) {}
    explicit PageResultBox(PageOutcome done) { slot_.fill(std::move(done)); }

    // Runs the work unless it has been taken already.
    void run_if_unclaimed() {
        std::function<PageOutcome()> work;
        {
            std::lock_guard lock(mutex_);
            work = std::move(work_);
            work_ = nullptr;
        }
        if (work) slot_.fill(work());
    }

    const PageOutcome& outcome() {
        run_if_unclaimed();
        return slot_.peek();
    }

private:
    std::mutex mutex_;
    std::function<PageOutcome()> work_;
    OneSlot<PageOutcome> slot_;  // filled once, read in place
};

PageWaiters waiters_of(std::shared_ptr<PageResultBox> result) {
    return PageWaiters{[result] { return result->outcome().get()->first; },
                       [result] { return result->outcome().get()->second; }};
}

PageWaiters failed_waiters(std::exception_ptr failure) {
    return waiters_of(std::make_shared<PageResultBox>(PageOutcome(std::move(failure))));
}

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

// The http-log message: the URI as the caller gave it, then the form fields with passwords masked.
std::string request_message(const Uri& uri, const MaybeParams& fields) {
    std::string message = masked_display(uri);
    if (fields) message += " " + show_pairs(mask_password_fields(*fields));
    return message;
}

// own_thread: the request's work gets its "HTTP:mv_val" thread; without it the caller runs a waiter
// at once in its own thread, which does the work. opened: where the request may find its connection
// opened while the request before it waited for its answer.
PageWaiters getpage_counted(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload, int followed,
                            bool own_thread, std::shared_ptr<NextConnection> opened = nullptr,
                            std::shared_ptr<LaterRead> read_later = nullptr);

// The status of an "/api.php" page as its loader gives it.
StatusOutcome status_of_page(const std::function<PageTriple()>& page);

struct PendingPage {
    RefType ref;
    Uri uri;  // as the caller gave it
    MaybeParams fields;
    bool reload;
    int followed;  // redirects followed before this request
    Uri absolute;
    TimePoint t0;
    ConnChanReplySlot reply;
    StatusSlot slot;
    // For a page that reloads the status: answers the status request queued right behind it and fills
    // the slot. Run once, on every path: by whoever finishes the page, or by the slot's first reader.
    std::function<void()> load_status;
    // The status request's answer, which may be read after its request is sent.
    std::shared_ptr<LaterRead> status_later;
    // For a request whose answer may be read later: that reading.
    std::shared_ptr<LaterRead> read_later;
};

// Sends the status request behind a page and leaves the rest of its load (reading the answer, the
// slot) to a worker of its own, which waits for the answer while the turn's scripts run, so that the
// page's row and the next page's context find it done; or to the slot's first reader, if that comes
// first, and at the latest after the page request's turn. Only in a turn, where that latest reading
// is sure to come.
void start_status_load(const PendingPage& p) {
    p.status_later->allow();
    if (const ConnChan& channel = ref_connection(p.ref).connchan)
        channel->serve_when_next([&](const ConnChanItem& item) { return item.read_later == p.status_later; });
    p.slot->fill_on_read(p.load_status);
    try {
        fork_labelled("HTTP:load_api_status_to_mv", [slot = p.slot] { slot->fill_ahead(); });
    } catch (const std::exception&) {
        // No thread: the first reader loads it.
    }
    wait_now_or_after_turn([slot = p.slot] { slot->read(); });
}

// The work of "HTTP:mv_val": waits for the channel's answer, logs it and follows a redirect.
PageAndSlot finish_page(const PendingPage& p) {
    // Served here when it is next on the channel, unless the channel's worker took it.
    if (const ConnChan& channel = ref_connection(p.ref).connchan)
        channel->serve_when_next([&](const ConnChanItem& item) { return item.reply == p.reply; });
    if (p.read_later) p.read_later->finish();
    ConnChanReply answer = p.reply->take();
    // Next on the channel is the status request behind the page: it is answered before anything the
    // page leads to (a redirect's target) is queued behind it and waited for.
    if (p.load_status) {
        if (answer.ok() && answer.value()->code() / 100 != 3 && AfterTurn::collecting()) {
            start_status_load(p);
        } else {
            p.load_status();
        }
    }
    if (!answer.ok()) throw HttpRequestException(p.absolute, answer.error());
    ConnChanResult& reply = *answer.value();
    Response& response = reply.response;

    const TimePoint t1 = Clock::now();
    const ConnectionType& conn = ref_connection(p.ref);
    TimePoint previous = p.t0;
    if (conn.lastdone) {
        conn.lastdone->modify([&](TimePoint last) {
            previous = last;
            return t1;
        });
    }
    // The time waited behind an earlier request of the same channel is not this request's.
    log_http_timing(p.ref, request_message(p.uri, p.fields), std::max(p.t0, previous), t1);

    // The body the channel received becomes the page's: moved, not copied.
    if (response.code / 100 != 3)
        return {PageTriple{std::move(response.body), std::move(reply.uri), std::move(response.headers)}, p.slot};

    const std::string& location = redirect_location(response.headers);
    Uri target = redirect_target(location);
    // A reference that names a host ("//host/path") leaves the session's server: it is followed like
    // an absolute one, so that the session's cookie stays with its own host.
    if (!target.is_absolute() && target.has_authority) {
        std::optional<Uri> resolved = resolve_uri(target, reply.uri);
        if (!resolved) throw std::runtime_error("Invalid redirect location " + show_string(location));
        target = *std::move(resolved);
    }
    check_redirect_count(p.followed, reply.uri);

    if (target.is_absolute()) {
        console_line("DEBUG ==> remote redirected " + reply.uri.display() + " => " + target.display());
        RequestSettings settings{same_host(target, reply.uri) ? conn.cookie : std::nullopt, conn.useragent,
                                 conn.baseuri};
        return {singlereq_counted(target, std::nullopt, settings, false, p.followed + 1), p.slot};
    }
    PageWaiters inner = getpage_counted(p.ref, target, std::nullopt, p.reload, p.followed + 1, false);
    PageTriple page = inner.page();
    StatusSlot inner_slot = inner.slot();
    HeaderList headers = headers_named(response.headers, {"Set-Cookie", "Location"});
    headers.insert(headers.end(), std::make_move_iterator(page.headers.begin()), std::make_move_iterator(page.headers.end()));
    page.headers = std::move(headers);
    return {std::move(page), std::move(inner_slot)};
}

PageWaiters getpage_counted(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload, int followed,
                            bool own_thread, std::shared_ptr<NextConnection> opened,
                            std::shared_ptr<LaterRead> read_later) {
    // The slot first: once a new one is installed, every later status read waits for it, so from
    // here on each path must fill it.
    StatusSlot slot;
    try {
        const SessionData& session = ref_sessiondata(ref);
        if (!session) throw InternalError("Game request without a server session");
        if (reload) {
            slot = std::make_shared<OneSlot<StatusOutcome>>();
            session->apistatus_mv.set(slot);
        } else {
            slot = session->apistatus_mv.get();
        }
    } catch (const std::exception&) {
        return failed_waiters(std::current_exception());
    }

    PendingPage pending{ref, uri, fields, reload, followed, {}, Clock::now(), nullptr, slot, nullptr, nullptr, read_later};
    std::shared_ptr<NextConnection> opens_next;
    try {
        const ConnectionType& conn = ref_connection(ref);
        if (!conn.connchan) throw InternalError("Game request without an upstream channel");
        UriRequest request = make_request(conn.useragent, conn.cookie, resolve_request_uri(uri, conn.baseuri), fields, true);
        pending.absolute = request.first;
        pending.reply = std::make_shared<OneSlot<ConnChanReply>>();
        // The status request behind the page connects while the page is being answered.
        if (reload) opens_next = std::make_shared<NextConnection>();
        if (opened) opened->expect(request.first, request.second);
        // Every request has a thread that waits for it (its own or the caller's), which serves it.
        conn.connchan->write(
            ConnChanItem{request.first, std::move(request.second), pending.reply, opens_next, opened, read_later},
            ServedBy::Waiter);
    } catch (const std::exception&) {
        std::exception_ptr failure = std::current_exception();
        if (reload) deliver_status(ref, slot, StatusOutcome(failure));
        return failed_waiters(failure);
    }

    if (reload) {
        // The status request is queued on the same channel right behind the page, so it sees the
        // page's effect; the page's finisher answers it.
        auto status_later = std::make_shared<LaterRead>();
        PageWaiters status =
            getpage_counted(ref, mkuri(api_status_path()), std::nullopt, false, 0, false, opens_next, status_later);
        pending.load_status = [ref, slot, status = std::move(status.page)] {
            deliver_status(ref, slot, status_of_page(status));
        };
        pending.status_later = std::move(status_later);
    }

    auto result = std::make_shared<PageResultBox>([pending = std::move(pending)] {
        return PageOutcome::capture([&] { return std::make_shared<const PageAndSlot>(finish_page(pending)); });
    });
    if (own_thread) {
        try {
            fork_labelled("HTTP:mv_val", [result] { result->run_if_unclaimed(); });
        } catch (const std::exception&) {
            // No thread: a worker serves the channel, and the first waiter finishes the page.
            try {
                ref_connection(ref).connchan->start_worker();
            } catch (const std::exception&) {
            }
        }
    }
    return waiters_of(result);
}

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

PageWaiters getpage(const RefType& ref, const Uri& uri, const MaybeParams& fields, bool reload) {
    // A page that reloads the status is fetched for its processing, which always waits for it at
    // once: a thread of its own would only be woken to find the work taken. A plain fetch may be
    // left unread (a background load), so its work gets its thread unless its caller waits at once.
    const bool at_once = WaitsAtOnce::take();
    return getpage_counted(ref, uri, fields, reload, 0, !reload && !at_once);
}

std::string api_status_path() {
    return "/api.php?what=status,inventory&" + client_tag() + "&format=json";
}

namespace {

StatusOutcome status_of_page(const std::function<PageTriple()>& page_waiter) {
    return StatusOutcome::capture([&]() -> Json {
        PageTriple page = page_waiter();
        const std::string& path = page.uri.path;
        if (path == "/afterlife.php") throw InValhallaException();
        if (path == "/api.php") return decode_api_status(page.body);
        if (path == "/login.php" || path == "/maint.php") throw NotLoggedInException();
        console_line("WARNING: got uri: " + page.uri.display() + " when raw-getting API");
        throw UrlMismatchException("/api.php", page.uri);
    });
}

}  // namespace

void load_api_status(const RefType& ref, const StatusSlot& slot) {
    // Waited for at once, here: the request's work runs in this thread.
    std::function<PageTriple()> page = getpage_counted(ref, mkuri(api_status_path()), std::nullopt, false, 0, false).page;
    deliver_status(ref, slot, status_of_page(page));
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
