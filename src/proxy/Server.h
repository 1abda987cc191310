#pragma once
// The browser-facing server: the process-wide context, the request queues and their workers, the
// connection handling with its server sessions. Answers are built with proxy/Responses; the
// accepting side is proxy/Gate, its start proxy/Startup; the database workers are in store/.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "base/Context.h"
#include "base/InFlightCount.h"
#include "base/OrderedTurns.h"
#include "base/Session.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Process-wide context

struct LogChannels {
    LogChan logchan;      // served by "grv:logchan"
    LogChan droplogchan;  // served by "grv:droplogchan"
    GlobalRef global;
};

// 32 lower-case hexadecimal digits from the cryptographic random generator.
std::string make_shutdown_key();
// Compares two texts in time that does not depend on where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------------------------
// Server

// How long one page may take from its turn to its answer, every exchange it makes and the status load
// behind it included. Pages take their turns one at a time across every session, so a game server
// that stalls one page holds all the others: a page normally comes in a second or two, and one that
// has taken this long fails with its failure page and lets the next one go.
inline constexpr std::chrono::seconds kPageDeadline{30};

// (URI, form parameters, context) to the response to send.
using RequestHandler = std::function<Response(const Uri&, const MaybeParams&, const RefType&)>;

using WithDbFile = std::function<void(const std::string&, DbAction)>;
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// Everything the connection handler shares with the rest of the server.
struct ServerShared {
    LogChannels channels;
    // Page requests: each handled in its connection's own thread, one at a time, in the order the
    // requests were read. Their log lines go through the server's base context.
    OrderedTurns page_turns;
    // Each page's deadline, from its turn (see kPageDeadline); shorter in tests.
    std::chrono::milliseconds page_deadline = kPageDeadline;
    // Page requests that have asked for their turn and are not answered yet: a clean shutdown lets
    // them finish, so that each answered page's row is started before the rows are waited for.
    InFlightCount pages_in_flight;
    RefType base;
    RequestHandler page_handler;
    // Chat and favicon requests: run on the connection's own thread, concurrently with pages and with
    // each other.
    RequestHandler chat_handler;
    std::mutex sessions_mutex;
    std::map<SessionKey, std::shared_ptr<ServerSessionType>> server_sessions;
    WithDbFile with_logdb_file;
    WithDbFile with_statedb_file;
    std::function<void()> wake_accept;  // ends the accept loop's wait after a shutdown
    // The IPv4 address the server listens on, in dotted form: requests naming it are answered.
    std::string listen_address = "127.0.0.1";
};

// The game-server base text: GRUMVALE_SERVER or the built-in default.
std::string game_server_base_text();
// The built-in default game-server address.
const std::string& default_game_server();
// The user agent sent to the game server for a browser's "User-Agent" value (if any).
std::string forwarded_user_agent(const std::optional<std::string>& browser_agent);

// A new server session with its two upstream channels.
std::shared_ptr<ServerSessionType> new_server_session(const std::string& upstream_target, WithDbFile with_logdb_file,
                                                      WithDbFile with_statedb_file);

// The server's base context: both log writers set to the log channel, no session.
RefType base_context(const LogChannels& channels);
// Sets up page and chat handling: the base context from the log channels, and the two handlers.
void set_request_handlers(ServerShared& shared, RequestHandler page_handler, RequestHandler chat_handler);

// Whether a request is meant for this server, and not for a site whose name a web page has pointed
// at 127.0.0.1 to reach the proxy through the player's browser. The host that counts is an absolute
// target's, else the "Host" header's, with any port: "localhost", "127.0.0.1" and the listen address
// name this server, and, when it listens on every interface, any IPv4 address (a rebound name is
// always a name). An absolute target may also name the game server's host: a browser that uses the
// proxy as its HTTP proxy asks for the game's pages so. A request without "Host" names no other site.
bool names_this_server(const Request& request, std::string_view listen_address, const std::string& game_base_text);

// The answer to one request that was read, taken over: its body is let go once its form is decoded.
// 421 for a request meant for another site (see names_this_server); otherwise a failure of its own
// handling is a 500 answer.
Response handle_request(Request request, ServerShared& shared);

// What the accept loop gives the thread of one connection.
struct ConnectionHooks {
    // The connection is no longer being read: called once its request has been read, or after the
    // drain that follows a request that could not be read.
    std::function<void()> request_read;
    // Reads and discards what the client is still sending (bounded); called after the answer to a
    // request that could not be read, before the connection is closed.
    std::function<void()> drain;
};

// The work of "grv:handleconn": reads and handles the request, writes the response (with
// "Connection: close") and closes the connection; after an accepted shutdown it then wakes the accept
// loop, so "Closing." reaches the browser first.
void serve_connection(BrowserConnection& conn, ServerShared& shared, const ConnectionHooks& hooks = {});
// The same for a connection accepted before the server was ready: reads the request, ignores it and
// answers 503.
void serve_not_ready(BrowserConnection& conn, const ConnectionHooks& hooks = {});


}  // namespace grumvale
