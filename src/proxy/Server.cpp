#include "proxy/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <sqlite3.h>

#include <cerrno>
#include <system_error>

#include "game/Api.h"
#include "base/Console.h"
#include "base/Show.h"
#include "base/Util.h"
#include "store/ChatLog.h"
#include "store/PageLoadLog.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "store/Database.h"
#include "store/DbWorkers.h"

namespace grumvale {


// ---------------------------------------------------------------------------------------------
// Response helpers

Response make_response(int code, HeaderList headers, std::string body) {
    Response r;
    r.code = code;
    r.reason = "";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

HeaderList plain_text_headers() {
    return {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
}

namespace {
HeaderList with_html_headers(HeaderList extra) {
    extra.emplace_back("Content-Type", "text/html; charset=UTF-8");
    extra.emplace_back("Cache-Control", "no-cache");
    return extra;
}
}  // namespace

Response make_html_response(std::string body, const Uri&, HeaderList extra) {
    return make_response(200, with_html_headers(std::move(extra)), std::move(body));
}

Response make_plain_response(std::string body, const Uri&, HeaderList headers) {
    return make_response(200, std::move(headers), std::move(body));
}

Response make_redirect_response(std::string body, const Uri&, HeaderList extra) {
    return make_response(302, with_html_headers(std::move(extra)), std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Process-wide context

std::string make_shutdown_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw InternalError("no random bytes for the shutdown key");
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key.push_back(hex[b >> 4]);
        key.push_back(hex[b & 15]);
    }
    return key;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // The length of the key is public (32 digits); only the content must not leak through timing.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

GlobalRef make_global_ref_stuff() {
    auto global = std::make_shared<GlobalRefStuff>();
    global->files_log = open_info_log("files-downloaded.txt");
    global->timing_log = open_info_log("timing-log.txt");
    global->lua_log = open_info_log("lua-log.txt");
    global->http_log = open_info_log("http-log.txt");
    global->shutdown_key = make_shutdown_key();
    global->chatlog_enqueue = start_db_worker("grv:chatlogchan", open_chat_log());
    // A test-only hook: the end-to-end tests read the key from a file they name; never set otherwise.
    if (auto key_file = lookup_env("GRUMVALE_TEST_SHUTDOWN_KEY_FILE")) {
        write_file_via_temp(*key_file, ".", global->shutdown_key);
    }
    return global;
}

LogChannels log_channels() {
    LogChannels channels;
    channels.droplogchan = std::make_shared<Channel<LogAction>>();
    start_log_discarder(channels.droplogchan);
    channels.logchan = std::make_shared<Channel<LogAction>>();
    start_log_writer(channels.logchan);
    channels.global = make_global_ref_stuff();
    return channels;
}

// ---------------------------------------------------------------------------------------------
// Sessions

const std::string& default_game_server() {
    static const std::string address = "http://www.game.example/";
    return address;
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

// A database file name must stay inside its folder.
void check_file_name(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw InternalError("Invalid character name for a database file: " + show_string(name));
}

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
    data->with_logdb = [with_logdb_file](const RefType& ref, DbAction action) {
        ApiInfo info = session_api_info(ref);
        std::string name = pageload_db_file_name(info.character_name, info.ascension_number);
        check_file_name(name);
        with_logdb_file(name, std::move(action));
    };
    data->with_statedb = [with_statedb_file](const RefType& ref, DbAction action) {
        ApiInfo info = session_api_info(ref);
        std::string name = "character-" + info.character_name + ".state.sqlite3";
        check_file_name(name);
        with_statedb_file(name, std::move(action));
    };
    session->sessdata = data;
    return session;
}

// ---------------------------------------------------------------------------------------------
// Connection handling

namespace {

bool is_pass_through(const std::string& path) {
    return path == "/submitnewchat.php" || path == "/newchatmessages.php" || path == "/favicon.ico";
}

std::optional<std::string> first_header(const Request& request, std::string_view name) {
    for (const auto& [n, v] : request.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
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

Response handle_connection(BrowserConnection& conn, ServerShared& shared) {
    const Uri own_page = mkuri("/");
    auto received = receiveHTTP(conn);
    if (!received.ok()) {
        const HttpFailure& failure = received.failure();
        if (failure.kind == HttpFailure::Kind::Closed) {
            console_line("INFO: browser closed request");
        } else {
            console_line("WARNING: error receiving browser request: " + failure.text);
        }
        return make_plain_response("Error getting request from browser: " + failure.text, own_page,
                                   plain_text_headers());
    }
    const Request& request = received.value();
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
    if (!request.body.empty()) params = form_decode_pairs(request.body);
    std::string base_text = game_server_base_text();

    std::shared_ptr<ServerSessionType> session;
    std::optional<std::string> cookie = first_header(request, "Cookie");
    {
        std::lock_guard lock(shared.sessions_mutex);
        auto proxy = lookup_env("GRUMVALE_USE_PROXY_SERVER");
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
    connection.useragent = forwarded_user_agent(first_header(request, "User-Agent"));
    // An unusable base fails the request when its handler first needs it.
    connection.baseuri = parse_absolute_uri(base_text).value_or(Uri{});
    connection.lastdone = pass_through ? session->when_lastdone : session->seq_lastdone;
    connection.connkind = pass_through ? "w" : "s";
    connection.connchan = pass_through ? session->when_connchan : session->seq_connchan;
    ref.logstuff.logchan = pass_through ? shared.channels.droplogchan : shared.channels.logchan;
    ref.logstuff.httplogchan = shared.channels.logchan;
    ref.otherstuff = OtherRefStuff{connection, session->sessdata};
    ref.globalstuff = global;

    auto reply = std::make_shared<OneSlot<Outcome<Response>>>();
    (pass_through ? shared.when_queue : shared.seq_queue)->write(QueuedRequest{uri, params, ref, reply});
    Outcome<Response> outcome = reply->take();
    if (!outcome.ok()) {
        return make_response(500, plain_text_headers(), "Error:\n\n" + display_exception(outcome.error()));
    }
    return *outcome.value();
}

void serve_connection(BrowserConnection& conn, ServerShared& shared) {
    Response response = handle_connection(conn, shared);
    respondHTTP(conn, response);
    closeConnection(conn);
    if (shared.channels.global->shutdown_flag && shared.wake_accept) shared.wake_accept();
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

namespace {

void run_sequential_worker(RequestQueue queue, RefType base, RequestHandler handler) {
    while (true) {
        QueuedRequest item = queue->read();
        auto outcome = Outcome<Response>::capture([&] {
            log_downloaded(base, "proxy:" + item.uri.text(), item.params);
            log_timing_pair(base, "request", item.uri);
            return trace_call(base, "creating response for: " + item.uri.text(),
                              [&] { return handler(item.uri, item.params, item.ref); });
        });
        item.reply->put(std::move(outcome));
    }
}

void run_concurrent_dispatcher(RequestQueue queue, RequestHandler handler) {
    while (true) {
        QueuedRequest item = queue->read();
        ReplySlot reply = item.reply;
        try {
            fork_labelled("grv:mvwhentry", [item = std::move(item), handler] {
                item.reply->put(Outcome<Response>::capture([&] { return handler(item.uri, item.params, item.ref); }));
            });
        } catch (...) {
            // No thread for this request (threads or memory ran short): it fails alone, its connection is
            // answered, and the dispatcher goes on with the next one.
            reply->put(Outcome<Response>(std::current_exception()));
        }
    }
}

}  // namespace

void start_sequential_worker(RequestQueue queue, RefType base, RequestHandler handler) {
    fork_labelled("grv:mvseq", [queue, base, handler] { run_sequential_worker(queue, base, handler); });
}

void start_concurrent_dispatcher(RequestQueue queue, RequestHandler handler) {
    fork_labelled("grv:mvwhen", [queue, handler] { run_concurrent_dispatcher(queue, handler); });
}

namespace {

// The listening socket and the pipe that wakes the accept loop at shutdown.
struct Listener {
    Socket socket;
    int fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    ~Listener() {
        for (int f : {wake_read, wake_write}) {
            if (f >= 0) ::close(f);
        }
    }
};

in_addr_t listen_address() {
    std::string text = lookup_env("GRUMVALE_LISTEN_ADDRESS").value_or("127.0.0.1");
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        throw InternalError("GRUMVALE_LISTEN_ADDRESS is not an IPv4 address: " + show_string(text));
    return addr.s_addr;
}

void open_listener(Listener& l, int port) {
    if (port < 1 || port > 65535) throw InternalError("port out of range: " + std::to_string(port));
    in_addr_t address = listen_address();
    l.socket = newTcpSocket();
    l.fd = l.socket.fd();
    int one = 1;
    if (::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt SO_REUSEADDR");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = address;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::system_error(errno, std::generic_category(), "bind");
    if (::listen(l.fd, 128) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    // Close-on-exec like every descriptor here, so no child (a browser launch, a script's command)
    // holds it; the write end never blocks, however many connections end after a shutdown.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    l.wake_read = pipe_fds[0];
    l.wake_write = pipe_fds[1];
}

// Accept failures that pass: the connection went away, or descriptors or memory ran short for a
// moment (idle browser connections each hold one). The server must outlive them.
bool accept_failure_passes(int error) {
    switch (error) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPERM: case EPROTO: case ENOPROTOOPT: case ENETDOWN:
        case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case EOPNOTSUPP:
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return true;
        default:
            return false;
    }
}

bool short_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How long the accept loop pauses while descriptors or memory are short: the pending connection
// stays ready, so trying again at once would only spin.
constexpr int kAcceptBackoffMs = 100;

// Waits for a connection or a wake-up; -1 when woken.
int accept_or_wake(const Listener& l) {
    bool reported = false;
    while (true) {
        pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.wake_read, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[1].revents != 0) return -1;
        // Close-on-exec: a child that inherited a browser connection would keep its answer from ending.
        int conn = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) return conn;
        int error = errno;
        if (!accept_failure_passes(error)) throw std::system_error(error, std::generic_category(), "accept");
        if (short_of_resources(error)) {
            if (!reported) console_line("proxyError IO: accept: " + std::generic_category().message(error));
            reported = true;
            pollfd wake{l.wake_read, POLLIN, 0};
            if (::poll(&wake, 1, kAcceptBackoffMs) > 0) return -1;
        }
    }
}

void answer_not_ready(int fd) {
    auto conn = browser_connection(Socket(fd));
    try {
        receiveHTTP(*conn);
        respondHTTP(*conn, make_response(503, plain_text_headers(),
                                         "Error: Grumvale is still loading data files. Try again in a minute."));
    } catch (const std::exception& e) {
        console_line(std::string("WARNING: error answering while loading: ") + e.what());
    }
    closeConnection(*conn);
}

}  // namespace

void run_server(RequestHandler page_handler, RequestHandler chat_handler, int port) {
    auto shared = std::make_shared<ServerShared>();
    shared->channels = log_channels();
    RefType base = base_context(shared->channels);
    shared->seq_queue = std::make_shared<Channel<QueuedRequest>>();
    start_sequential_worker(shared->seq_queue, base, std::move(page_handler));
    shared->when_queue = std::make_shared<Channel<QueuedRequest>>();
    start_concurrent_dispatcher(shared->when_queue, std::move(chat_handler));
    // The tables live until the process ends: their workers are detached threads.
    auto logdb = std::make_shared<DbWorkerTable>("sqlite3 log", "grv:dblogchan", "opening log db: ", create_pageloads_table);
    auto statedb = std::make_shared<DbWorkerTable>("state", "grv:dbstatechan", "opening state db: ", nullptr);
    shared->with_logdb_file = [logdb](const std::string& f, DbAction a) { logdb->with_file(f, std::move(a)); };
    shared->with_statedb_file = [statedb](const std::string& f, DbAction a) { statedb->with_file(f, std::move(a)); };
    auto ready = std::make_shared<std::atomic<bool>>(false);
    fork_labelled("grv:launchgrumvale", [ready, port] {
        *ready = true;
        if (lookup_env("GRUMVALE_LAUNCH_BROWSER") != std::optional<std::string>("0")) platform_launch_browser(port);
    });

    auto listener = std::make_shared<Listener>();
    open_listener(*listener, port);
    shared->wake_accept = [listener] {
        char b = 1;
        [[maybe_unused]] auto n = ::write(listener->wake_write, &b, 1);
    };

    while (!shared->channels.global->shutdown_flag) {
        int fd = accept_or_wake(*listener);
        if (fd < 0) continue;
        if (!*ready) {
            answer_not_ready(fd);
            continue;
        }
        try {
            auto conn = std::shared_ptr<BufferedConnection>(browser_connection(Socket(fd)));
            fork_labelled("grv:handleconn", [conn, shared] { serve_connection(*conn, *shared); });
        } catch (const std::system_error& e) {
            console_line(std::string("proxyError IO: ") + e.what());
        } catch (const std::exception& e) {
            console_line(std::string("proxyError Some: ") + e.what());
            throw;
        }
    }
    console_line("Shutting down.");
    drain_log_channel(shared->channels.logchan);
}

}  // namespace grumvale
