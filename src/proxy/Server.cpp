#include "proxy/Server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "game/Api.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "base/Channel.h"
#include "base/Console.h"
#include "base/Show.h"
#include "base/Text.h"
#include "base/Util.h"
#include "store/PageLoadLog.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/NoDestructor.h"
#include "base/Platform.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "store/Database.h"
#include "proxy/Responses.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Process-wide context

std::string make_shutdown_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw InternalError("no random bytes for the shutdown key");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // The length of the key is public (32 digits); only the content must not leak through timing.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions

const std::string& default_game_server() {
    static const NoDestructor<std::string> address("http://www.game.example/");
    return *address;
}

std::string game_server_base_text() { return lookup_env("GRUMVALE_SERVER").value_or(default_game_server()); }

std::string forwarded_user_agent(const std::optional<std::string>& browser_agent) {
    std::string agent = version_id() + " (" + platform_name() + ")";
    if (!browser_agent) return agent;
    agent += " " + *browser_agent;
    // Both patterns are plain words, so a substring search matches exactly what the patterns would.
    if (browser_agent->find("Safari") != std::string::npos && browser_agent->find("Chrome") == std::string::npos)
        agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
    return agent;
}

namespace {

ApiInfo session_api_info(const RefType& ref) {
    auto good = ref_sessiondata(ref)->apistatus_good.get();
    if (!good) throw InternalError("No API status loaded for this session yet");
    return parse_api_info(*good);
}

}  // namespace

std::shared_ptr<ServerSessionType> new_server_session(const std::string&, WithDbFile with_logdb_file,
                                                      WithDbFile with_statedb_file) {
    auto session = std::make_shared<ServerSessionType>();
    session->seq_connchan = new_conn_channel();
    session->when_connchan = new_conn_channel();
    auto data = std::make_shared<SessionDataType>();
    data->apistatus_mv.set(std::make_shared<OneSlot<StatusOutcome>>());
    TimePoint now = Clock::now();
    session->seq_lastdone = std::make_shared<Cell<TimePoint>>(now);
    session->when_lastdone = std::make_shared<Cell<TimePoint>>(now);
    data->with_logdb = [with_logdb_file](const Json& status, DbAction action) {
        ApiInfo info = parse_api_info(status);
        std::string name = pageload_db_file_name(info.character_name, info.ascension_number);
        with_logdb_file(name, std::move(action));
    };
    data->with_statedb = [with_statedb_file](const RefType& ref, DbAction action) {
        ApiInfo info = session_api_info(ref);
        std::string name = state_db_file_name(info.character_name);
        with_statedb_file(name, std::move(action));
    };
    session->sessdata = data;
    return session;
}

// ---------------------------------------------------------------------------------------------
// Connection handling

namespace {

// The host of a "Host" value: without its port, and nothing for a value with a port that is not one.
std::optional<std::string_view> host_of_header(std::string_view value) {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return value;
    if (!std::all_of(value.begin() + static_cast<std::ptrdiff_t>(colon) + 1, value.end(),
                     is_ascii_digit))
        return std::nullopt;
    return value.substr(0, colon);
}

bool names_local_address(std::string_view host, std::string_view listen_address) {
    if (iequals(host, "localhost") || host == "127.0.0.1" || host == listen_address) return true;
    return listen_address == "0.0.0.0" && is_ipv4_literal(host);
}

// The plain-text answer to a request for another site, naming the host it was for.
Response misdirected_answer(std::string_view host) {
    std::string text = "Error: Grumvale answers only requests for localhost, 127.0.0.1 or the address it listens on, "
                       "not for " + shown_cut(host) + ".";
    return make_response(421, plain_text_headers(), std::move(text));
}

// The host that a request names, for the refusal's text.
std::string named_host(const Request& request) {
    if (request.uri.is_absolute()) return request.uri.host;
    const std::string* host = find_header(request.headers, "Host");
    return host != nullptr ? *host : std::string();
}

bool is_pass_through(const std::string& path) {
    return path == "/submitnewchat.php" || path == "/newchatmessages.php" || path == "/favicon.ico";
}

Uri normalise_request_uri(const Uri& received) {
    // An absolute target is taken by its path and query only: it must not send the player's cookie to
    // another host. Any other target keeps its whole text ("//x/y" is the path "/x/y", not a host).
    std::string text = received.is_absolute() ? received.path_and_query() : received.text();
    while (text.size() >= 2 && text[0] == '/' && text[1] == '/') text.erase(0, 1);
    auto uri = parse_uri_reference(text);
    if (!uri) throw InternalError("Invalid request URI: " + show_string(text));
    return *uri;
}

}  // namespace

namespace {

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

namespace {

// A page request in its turn: page requests are handled one at a time, in the order their requests
// were read, each in its connection's thread. Its answer is written after the turn. The log channel is
// held meanwhile: the page's lines reach the writer together. The page's deadline starts with its
// turn; the session holds it until the page is made, for every game request made meanwhile (a
// script's included, whose context is that of the page that first ran it).
Outcome<Response> page_in_turn(ServerShared& shared, const Uri& uri, const MaybeParams& params, const RefType& ref) {
    const InFlightCount::Scope in_flight(shared.pages_in_flight);
    Turn turn = shared.page_turns.take();
    turn.wait();
    const SessionData session = ref.otherstuff ? ref.otherstuff->sessiondata : nullptr;
    if (session) session->page_deadline.set(PageDeadline::after(shared.page_deadline));
    const RefType& base = shared.base;
    Outcome<Response> outcome = [&] {
        const Channel<LogAction>::Hold lines(*shared.channels.logchan);
        return Outcome<Response>::capture([&] {
            log_downloaded(base, "proxy:" + masked_display(uri), params);
            log_timing_pair(base, "request", uri);
            return trace_call(base, "creating response for: " + masked_display(uri),
                              [&] { return shared.page_handler(uri, params, ref); });
        });
    }();
    if (session) session->page_deadline.set(std::nullopt);
    turn.release();
    return outcome;
}

Response answer_request(Request& request, ServerShared& shared) {
    const std::string base_text = game_server_base_text();
    // Before anything is served, the proxy's own paths included.
    if (!names_this_server(request, shared.listen_address, base_text)) return misdirected_answer(named_host(request));
    const Uri own_page = mkuri("/");
    const GlobalRef& global = shared.channels.global;

    if (request.uri.path == "/grumvale-shutdown") {
        std::optional<std::string> key;
        if (auto params = uri_params(request.uri)) {
            for (const auto& [name, value] : *params) {
                if (name == "secretkey") {
                    key = value;
                    break;
                }
            }
        }
        if (key && constant_time_equal(*key, global->shutdown_key)) {
            global->shutdown_flag = true;
            return make_html_response("<html><body><span style=\"color: green\">Closing.</span></body></html>", own_page);
        }
        return make_html_response("<html><body><span style=\"color: darkorange\">Denied.</span></body></html>", own_page);
    }
    if (request.uri.path == "/grumvale-test") {
        return make_plain_response("Grumvale is alive.", own_page, plain_text_headers());
    }

    Uri uri = normalise_request_uri(request.uri);
    MaybeParams params;
    if (!request.body.empty()) {
        params = form_decode_pairs(request.body);
        // The fields are all that is used of a body from here on: a large form is not held twice
        // while its page is made.
        std::string().swap(request.body);
    }
    std::shared_ptr<ServerSessionType> session;
    std::optional<std::string> cookie;
    if (const std::string* value = find_header(request.headers, "Cookie")) cookie = *value;
    {
        std::lock_guard lock(shared.sessions_mutex);
        auto proxy = lookup_env(kUseProxyServerSetting);
        std::string target = proxy ? "proxy://" + *proxy + "/" : base_text;
        SessionKey key{session_id_of_cookie(cookie), target};
        auto it = shared.server_sessions.find(key);
        if (it == shared.server_sessions.end()) {
            session = new_server_session(target, shared.with_logdb_file, shared.with_statedb_file);
            shared.server_sessions.emplace(key, session);
        } else {
            session = it->second;
        }
    }

    bool pass_through = is_pass_through(uri.path);
    RefType ref;
    ConnectionType connection;
    connection.cookie = cookie;
    std::optional<std::string> browser_agent;
    if (const std::string* value = find_header(request.headers, "User-Agent")) browser_agent = *value;
    connection.useragent = forwarded_user_agent(browser_agent);
    // An unusable base fails the request when its handler first needs it.
    connection.baseuri = parse_absolute_uri(base_text).value_or(Uri{});
    connection.lastdone = pass_through ? session->when_lastdone : session->seq_lastdone;
    connection.connkind = pass_through ? "w" : "s";
    connection.connchan = pass_through ? session->when_connchan : session->seq_connchan;
    ref.logstuff.logchan = pass_through ? shared.channels.droplogchan : shared.channels.logchan;
    ref.logstuff.httplogchan = shared.channels.logchan;
    ref.otherstuff = OtherRefStuff{connection, session->sessdata};
    ref.globalstuff = global;

    Outcome<Response> outcome = pass_through
                                    ? Outcome<Response>::capture([&] { return shared.chat_handler(uri, params, ref); })
                                    : page_in_turn(shared, uri, params, ref);
    if (!outcome.ok()) {
        return make_response(500, plain_text_headers(), "Error:\n\n" + display_exception(outcome.error()));
    }
    return *outcome.value();
}

}  // namespace

bool names_this_server(const Request& request, std::string_view listen_address, const std::string& game_base_text) {
    if (request.uri.is_absolute()) {
        // The target names the site; any "Host" beside it is ignored, as HTTP asks of a proxy.
        if (names_local_address(request.uri.host, listen_address)) return true;
        std::optional<Uri> game = parse_absolute_uri(game_base_text);
        return game && !game->host.empty() && iequals(request.uri.host, game->host);
    }
    const std::string* value = find_header(request.headers, "Host");
    if (value == nullptr) return true;
    std::optional<std::string_view> host = host_of_header(*value);
    return host && names_local_address(*host, listen_address);
}

Response handle_request(Request request, ServerShared& shared) {
    try {
        return answer_request(request, shared);
    } catch (const std::exception& e) {
        // Whatever failed before the request was queued (a target that no longer parses, memory), the
        // browser gets the failure instead of a closed connection.
        return make_response(500, plain_text_headers(), std::string("Error:\n\n") + e.what());
    }
}

void serve_connection(BrowserConnection& conn, ServerShared& shared, const ConnectionHooks& hooks) {
    auto received = receiveHTTP(conn);
    if (received.ok()) {
        call(hooks.request_read);
        respondHTTP(conn, with_connection_close(handle_request(std::move(received.value()), shared)));
    } else {
        respondHTTP(conn, with_connection_close(unreadable_request_answer(received.failure())));
        call(hooks.drain);
        call(hooks.request_read);
    }
    conn.connClose();
    if (shared.channels.global->shutdown_flag && shared.wake_accept) shared.wake_accept();
}

void serve_not_ready(BrowserConnection& conn, const ConnectionHooks& hooks) {
    auto received = receiveHTTP(conn);
    if (received.ok()) call(hooks.request_read);
    respondHTTP(conn, with_connection_close(not_ready_answer()));
    if (!received.ok()) {
        call(hooks.drain);
        call(hooks.request_read);
    }
    conn.connClose();
}

// ---------------------------------------------------------------------------------------------
// Server

RefType base_context(const LogChannels& channels) {
    RefType base;
    base.logstuff.logchan = channels.logchan;
    base.logstuff.httplogchan = channels.logchan;
    base.globalstuff = channels.global;
    return base;
}

void set_request_handlers(ServerShared& shared, RequestHandler page_handler, RequestHandler chat_handler) {
    shared.base = base_context(shared.channels);
    shared.page_handler = std::move(page_handler);
    shared.chat_handler = std::move(chat_handler);
}

}  // namespace grumvale
