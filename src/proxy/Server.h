#pragma once
// The browser-facing server: the process-wide context, the request queues and their workers, the
// per-database worker tables, the accept loop, connection handling with its server sessions, and the
// response helpers every answer to the browser is built with.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/Lowlevel.h"
#include "base/Context.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Bounds of the browser-facing server.

// Connections whose request is being read at once, each on a thread of its own. A connection is
// handed to a thread only once its head has arrived whole, so a slow client holds a descriptor, not
// a thread, and a player's own requests are read at once however many slow clients are connected.
inline constexpr std::size_t kMaxConnectionsReading = 32;
// Connections whose head is still arriving; past it the one waiting longest gets the
// unreadable-request answer, so that a new connection is never refused for an old, stuck one.
inline constexpr std::size_t kMaxConnectionsWaiting = 1024;
// How long a head may take to arrive whole before the connection gets the unreadable-request answer.
inline constexpr std::chrono::seconds kMaxHeadWait{30};
// A head not whole within this many bytes is handed to a thread all the same (its reader decides).
inline constexpr std::size_t kHeadPeekBytes = 8 * 1024;
// What the server reads and discards, after answering a request it could not read, before closing:
// the client gets the answer instead of a reset.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxDrainTime{2000};
// Of a failure text that echoes the browser's request, shown on the console.
inline constexpr std::size_t kMaxConsoleEchoBytes = 200;

// ---------------------------------------------------------------------------------------------
// Response helpers: empty reason phrase, headers exactly as given and in order.

Response make_response(int code, HeaderList headers, std::string body);
// 200; extra headers, then "Content-Type" "text/html; charset=UTF-8" and "Cache-Control" "no-cache".
Response make_html_response(std::string body, const Uri& page_uri, HeaderList extra = {});
// 200 with exactly the given headers.
Response make_plain_response(std::string body, const Uri& page_uri, HeaderList headers);
// 302; extra headers (the target), then the two standard headers of an HTML answer.
Response make_redirect_response(std::string body, const Uri& page_uri, HeaderList extra);
// The headers of the server's own plain-text answers.
HeaderList plain_text_headers();

// ---------------------------------------------------------------------------------------------
// Process-wide context

struct LogChannels {
    LogChan logchan;      // served by "grv:logchan"
    LogChan droplogchan;  // served by "grv:droplogchan"
    GlobalRef global;
};

// Starts the two log channels and builds the process-wide record.
LogChannels log_channels();
// Opens the four text logs and the chat database (with its worker) and makes the shutdown key.
GlobalRef make_global_ref_stuff();
// 32 lower-case hexadecimal digits from the cryptographic random generator.
std::string make_shutdown_key();
// Compares two texts in time that does not depend on where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------------------------
// Server

// (URI, form parameters, context) to the response to send.
using RequestHandler = std::function<Response(const Uri&, const MaybeParams&, const RefType&)>;
using ReplySlot = std::shared_ptr<OneSlot<Outcome<Response>>>;

struct QueuedRequest {
    Uri uri;
    MaybeParams params;
    RefType ref;
    ReplySlot reply;
};
using RequestQueue = std::shared_ptr<Channel<QueuedRequest>>;

// A table of database workers, one per file: the first use of a file opens it and starts its worker.
class DbWorkerTable {
public:
    // kind: the directory kind; label: the worker's thread label; announce: printed with the file name
    // on its first use; on_open: run once on a freshly opened handle (may be empty).
    DbWorkerTable(std::string kind, std::string label, std::string announce, std::function<void(sqlite3*)> on_open);
    // Queues the action for the file's worker, opening the file first if needed (failures of the
    // opening reach the caller and leave the file absent, so the next use tries again).
    void with_file(const std::string& file_name, DbAction action);

private:
    std::string kind_, label_, announce_;
    std::function<void(sqlite3*)> on_open_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Channel<DbAction>>> workers_;
};

using WithDbFile = std::function<void(const std::string&, DbAction)>;
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// Everything the connection handler shares with the rest of the server.
struct ServerShared {
    LogChannels channels;
    RequestQueue seq_queue;
    RequestQueue when_queue;
    std::mutex sessions_mutex;
    std::map<SessionKey, std::shared_ptr<ServerSessionType>> server_sessions;
    WithDbFile with_logdb_file;
    WithDbFile with_statedb_file;
    std::function<void()> wake_accept;  // ends the accept loop's wait after a shutdown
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
// Starts "grv:mvseq": page requests one at a time in arrival order, each logged through the base context.
void start_sequential_worker(RequestQueue queue, RefType base, RequestHandler handler);
// Starts "grv:mvwhen": every request runs on a thread of its own ("grv:mvwhentry").
void start_concurrent_dispatcher(RequestQueue queue, RequestHandler handler);

// Fails unless GRUMVALE_SERVER (when set) is an absolute http or https URL.
void check_game_server_setting();

// The answer to a request that could not be read; prints its console line, with the failure text
// in its display form and cut.
Response unreadable_request_answer(const HttpFailure& failure);
// The answer to one request that was read. A failure of its own handling is a 500 answer.
Response handle_request(const Request& request, ServerShared& shared);
// Reads one request from the connection and returns the response to write.
Response handle_connection(BrowserConnection& conn, ServerShared& shared);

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

// Whether the bytes received so far hold a whole request head (leading empty lines skipped, then a
// line up to the first empty line).
bool head_arrived(std::string_view received);

// The listening socket and the pipe that wakes the accept loop.
class Listener {
public:
    // Binds to the address and port (0: any free port) and listens. Failures are raised.
    Listener(in_addr_t address, int port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const;
    // Ends the accept loop's current wait; never blocks.
    void wake() const;
    int fd() const { return socket_.fd(); }
    int wake_fd() const { return wake_read_; }

private:
    Socket socket_;
    int wake_read_ = -1;
    int wake_write_ = -1;
};

// Accepts connections until the shutdown flag is set. A connection waits, holding no thread, until
// its head has arrived whole, then is read and answered on a thread "grv:handleconn" of its own (at
// most kMaxConnectionsReading being read at once); one accepted while `ready` was false is answered
// 503. Nothing here waits for a client.
void accept_loop(const std::shared_ptr<const Listener>& listener, const std::shared_ptr<ServerShared>& shared,
                 const std::atomic<bool>& ready);

// Runs the server until an accepted shutdown; prints "Shutting down." on the way out.
void run_server(RequestHandler page_handler, RequestHandler chat_handler, int port);

}  // namespace grumvale
