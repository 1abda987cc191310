#include "proxy/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

#include "game/Api.h"
#include "base/Console.h"
#include "base/Show.h"
#include "base/Util.h"
#include "store/LogDatabases.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "store/Database.h"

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

namespace {

// Runs a database worker: every action on the one handle, in order. A failing action is reported
// and the next one still runs, so no later row is lost and no caller waits for ever.
void run_db_worker(const std::string& label, sqlite3* db, const std::shared_ptr<Channel<DbAction>>& chan) {
    while (true) {
        DbAction action = chan->read();
        try {
            action(db);
        } catch (const std::exception& e) {
            console_line("WARNING: " + label + " exception: " + e.what());
        }
    }
}

}  // namespace

GlobalRef make_global_ref_stuff() {
    auto global = std::make_shared<GlobalRefStuff>();
    global->files_log = open_info_log("files-downloaded.txt");
    global->timing_log = open_info_log("timing-log.txt");
    global->lua_log = open_info_log("lua-log.txt");
    global->http_log = open_info_log("http-log.txt");
    global->shutdown_key = make_shutdown_key();
    sqlite3* chat_db = open_chat_log();
    auto chat_chan = std::make_shared<Channel<DbAction>>();
    fork_labelled("grv:chatlogchan", [chat_db, chat_chan] { run_db_worker("grv:chatlogchan", chat_db, chat_chan); });
    global->chatlog_enqueue = [chat_chan](DbAction action) { chat_chan->write(std::move(action)); };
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
// Database worker tables

DbWorkerTable::DbWorkerTable(std::string kind, std::string label, std::string announce,
                             std::function<void(sqlite3*)> on_open)
    : kind_(std::move(kind)), label_(std::move(label)), announce_(std::move(announce)), on_open_(std::move(on_open)) {}

void DbWorkerTable::with_file(const std::string& file_name, DbAction action) {
    std::shared_ptr<Channel<DbAction>> chan;
    {
        std::lock_guard lock(mutex_);
        auto it = workers_.find(file_name);
        if (it == workers_.end()) {
            console_line(announce_ + file_name);
            sqlite3* db = open_db(kind_, file_name);
            try {
                if (on_open_) on_open_(db);
                chan = std::make_shared<Channel<DbAction>>();
                auto added = workers_.emplace(file_name, chan).first;
                try {
                    fork_labelled(label_, [label = label_, db, chan] { run_db_worker(label, db, chan); });
                } catch (...) {
                    workers_.erase(added);
                    throw;
                }
            } catch (...) {
                // No worker owns the handle: close it, or every failed first use would keep the file open.
                sqlite3_close_v2(db);
                throw;
            }
        } else {
            chan = it->second;
        }
    }
    chan->write(std::move(action));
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

namespace {

// The display form of a text from outside, cut, so that no terminal escape reaches the console raw.
std::string shown_cut(std::string_view text) {
    if (text.size() <= kMaxConsoleEchoBytes) return show_string(text);
    return show_string(text.substr(0, kMaxConsoleEchoBytes)) + "...";
}

// The server closes every connection after one answer; HTTP/1.1 asks it to say so.
Response with_connection_close(Response response) {
    std::erase_if(response.headers, [](const auto& h) { return iequals(h.first, "Connection"); });
    response.headers.emplace_back("Connection", "close");
    return response;
}

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

Response unreadable_request_answer(const HttpFailure& failure) {
    if (failure.kind == HttpFailure::Kind::Closed) {
        console_line("INFO: browser closed request");
    } else {
        console_line("WARNING: error receiving browser request: " + shown_cut(failure.text));
    }
    return make_plain_response("Error getting request from browser: " + failure.text, mkuri("/"), plain_text_headers());
}

namespace {

Response answer_request(const Request& request, ServerShared& shared) {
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

}  // namespace

Response handle_request(const Request& request, ServerShared& shared) {
    try {
        return answer_request(request, shared);
    } catch (const std::exception& e) {
        // Whatever failed before the request was queued (a target that no longer parses, memory), the
        // browser gets the failure instead of a closed connection.
        return make_response(500, plain_text_headers(), std::string("Error:\n\n") + e.what());
    }
}

Response handle_connection(BrowserConnection& conn, ServerShared& shared) {
    auto received = receiveHTTP(conn);
    if (!received.ok()) return unreadable_request_answer(received.failure());
    return handle_request(received.value(), shared);
}

void serve_connection(BrowserConnection& conn, ServerShared& shared, const ConnectionHooks& hooks) {
    auto received = receiveHTTP(conn);
    if (received.ok()) {
        call(hooks.request_read);
        respondHTTP(conn, with_connection_close(handle_request(received.value(), shared)));
    } else {
        respondHTTP(conn, with_connection_close(unreadable_request_answer(received.failure())));
        call(hooks.drain);
        call(hooks.request_read);
    }
    closeConnection(conn);
    if (shared.channels.global->shutdown_flag && shared.wake_accept) shared.wake_accept();
}

void serve_not_ready(BrowserConnection& conn, const ConnectionHooks& hooks) {
    auto received = receiveHTTP(conn);
    if (received.ok()) call(hooks.request_read);
    respondHTTP(conn, with_connection_close(make_response(
                          503, plain_text_headers(), "Error: Grumvale is still loading data files. Try again in a minute.")));
    if (!received.ok()) {
        call(hooks.drain);
        call(hooks.request_read);
    }
    closeConnection(conn);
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

in_addr_t listen_address() {
    std::string text = lookup_env("GRUMVALE_LISTEN_ADDRESS").value_or("127.0.0.1");
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        throw InternalError("GRUMVALE_LISTEN_ADDRESS is not an IPv4 address: " + show_string(text));
    return addr.s_addr;
}

}  // namespace

Listener::Listener(in_addr_t address, int port) {
    if (port < 0 || port > 65535) throw InternalError("port out of range: " + std::to_string(port));
    socket_ = newTcpSocket();
    int fd = socket_.fd();
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt SO_REUSEADDR");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::system_error(errno, std::generic_category(), "bind");
    if (::listen(fd, 128) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    // Close-on-exec like every descriptor here, so no child (a browser launch, a script's command)
    // holds it; the write end never blocks, however many connections end or wake the loop.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
}

Listener::~Listener() {
    for (int f : {wake_read_, wake_write_}) {
        if (f >= 0) ::close(f);
    }
}

int Listener::port() const {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    return ntohs(sa.sin_port);
}

void Listener::wake() const {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &b, 1);
}

bool head_arrived(std::string_view received) {
    std::size_t start = received.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return false;
    std::string_view rest = received.substr(start);
    return rest.find("\n\n") != std::string_view::npos || rest.find("\n\r\n") != std::string_view::npos;
}

namespace {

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

// How long the accept loop leaves the listening socket alone while descriptors or memory are short:
// the pending connection stays ready, so trying again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Reads and discards what the client still sends, up to the drain bounds, after the server has
// ended its own side: the answer then reaches the client instead of a reset.
void drain_socket(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kMaxDrainTime;
    std::size_t discarded = 0;
    char buf[16 * 1024];
    while (discarded < kMaxDrainBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        discarded += static_cast<std::size_t>(got);
    }
}

// One accepted connection that the loop holds: its head still arriving, or whole and waiting for a
// reading slot.
struct Held {
    Socket socket;
    std::chrono::steady_clock::time_point since;
    bool ready;  // the server was ready when it was accepted
};

// The gate between accepting and reading: connections wait here, holding no thread, until their head
// has arrived whole, and then until one of the reading slots is free. One epoll set watches the
// listener and the wake pipe (level-triggered) and the arriving heads (edge-triggered: a head that
// has arrived in part wakes the loop only when more of it comes, never again for the same bytes).
class Gate {
public:
    Gate(std::shared_ptr<const Listener> listener, std::shared_ptr<ServerShared> shared)
        : listener_(std::move(listener)),
          shared_(std::move(shared)),
          reading_(std::make_shared<std::atomic<std::size_t>>(0)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_.fd() < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        control(EPOLL_CTL_ADD, listener_->fd(), EPOLLIN, kListenerId);
        control(EPOLL_CTL_ADD, listener_->wake_fd(), EPOLLIN, kWakeId);
    }

    // Leaves the listener alone (while descriptors are short) or watches it again.
    void watch_listener(bool on) {
        if (on == listening_) return;
        control(EPOLL_CTL_MOD, listener_->fd(), on ? std::uint32_t{EPOLLIN} : 0u, kListenerId);
        listening_ = on;
    }

    // A new connection; past the bound the one waiting longest is answered and closed.
    void add(Held held) {
        const std::uint64_t id = next_id_++;
        // Bytes that came before the connection was watched are reported by the first wait all the same.
        control(EPOLL_CTL_ADD, held.socket.fd(), EPOLLIN | EPOLLRDHUP | EPOLLET, id);
        arriving_.emplace(id, std::move(held));
        if (arriving_.size() > kMaxConnectionsWaiting) {
            refuse(arriving_.begin()->second, "Too many connections waiting for their request");
            arriving_.erase(arriving_.begin());
        }
    }

    // How long the next wait may last before a head's time is up (-1: no limit).
    int next_wait() const {
        if (arriving_.empty()) return -1;
        auto next = arriving_.begin()->second.since + kMaxHeadWait - std::chrono::steady_clock::now();
        return static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next).count() + 1));
    }

    struct Woken {
        bool listener = false;
        bool pipe = false;
    };

    // Waits up to the time-out; heads that have arrived whole move on to wait for a reading slot.
    Woken wait(int timeout_ms) {
        epoll_event events[64];
        int n = ::epoll_wait(epoll_.fd(), events, 64, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) return {};
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        Woken woken;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListenerId) {
                woken.listener = true;
            } else if (id == kWakeId) {
                woken.pipe = true;
            } else if (auto it = arriving_.find(id); it != arriving_.end() && whole(it->second.socket.fd(), events[i].events)) {
                arrived(it);
            }
        }
        return woken;
    }

    // Answers the heads whose time is up, and hands waiting connections to threads while reading
    // slots are free.
    void step() {
        const auto now = std::chrono::steady_clock::now();
        while (!arriving_.empty() && now - arriving_.begin()->second.since >= kMaxHeadWait) {
            refuse(arriving_.begin()->second,
                   "Request head not complete within " + std::to_string(kMaxHeadWait.count()) + " s");
            arriving_.erase(arriving_.begin());
        }
        while (!queued_.empty() && *reading_ < kMaxConnectionsReading) {
            Held h = std::move(queued_.front());
            queued_.pop_front();
            hand_over(std::move(h));
        }
    }

private:
    static constexpr std::uint64_t kListenerId = 0, kWakeId = 1;

    void control(int op, int fd, std::uint32_t events, std::uint64_t id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_.fd(), op, fd, &ev) != 0) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }

    void arrived(std::map<std::uint64_t, Held>::iterator it) {
        ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, it->second.socket.fd(), nullptr);
        queued_.push_back(std::move(it->second));
        arriving_.erase(it);
    }

    // Whether the connection is ready for its reader: the head is whole, too long to wait for here,
    // or the client has gone.
    static bool whole(int fd, std::uint32_t events) {
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return true;
        char buf[kHeadPeekBytes];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) return errno != EAGAIN && errno != EINTR;
        if (n == 0) return true;
        return static_cast<std::size_t>(n) >= sizeof buf || head_arrived(std::string_view(buf, static_cast<std::size_t>(n)));
    }

    // Answers on the loop's thread without waiting: the small answer fits the empty send buffer, and
    // what has arrived is discarded so that the close does not reset the connection.
    static void refuse(Held& h, const std::string& why) {
        int fd = h.socket.fd();
        Response answer = with_connection_close(unreadable_request_answer(HttpFailure::stream("receiveHTTP " + why)));
        std::string bytes = render_response_head(answer) + answer.body;
        [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[16 * 1024];
        for (std::size_t discarded = 0; discarded < kMaxDrainBytes;) {
            ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) break;
            discarded += static_cast<std::size_t>(got);
        }
        h.socket.close();
    }

    void hand_over(Held h) {
        const int fd = h.socket.fd();
        const bool ready = h.ready;
        auto reading = reading_;
        auto listener = listener_;
        ++*reading;
        // Frees the slot once, and wakes the loop so that a waiting connection takes it.
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto release = [reading, released, listener] {
            if (released->exchange(true)) return;
            --*reading;
            listener->wake();
        };
        try {
            auto conn = std::shared_ptr<BufferedConnection>(browser_connection(std::move(h.socket)));
            ConnectionHooks hooks{release, [fd] { drain_socket(fd); }};
            fork_labelled("grv:handleconn", [conn, shared = shared_, hooks, ready] {
                // The slot is freed on every way out, a failure too.
                struct Release {
                    const std::function<void()>& release;
                    ~Release() { release(); }
                } guard{hooks.request_read};
                if (ready) {
                    serve_connection(*conn, *shared, hooks);
                } else {
                    serve_not_ready(*conn, hooks);
                }
            });
        } catch (const std::system_error& e) {
            release();
            console_line(std::string("proxyError IO: ") + e.what());
        } catch (const std::exception& e) {
            release();
            console_line(std::string("proxyError Some: ") + e.what());
            throw;
        }
    }

    std::shared_ptr<const Listener> listener_;  // woken by the threads that free a slot
    std::shared_ptr<ServerShared> shared_;
    std::shared_ptr<std::atomic<std::size_t>> reading_;  // shared with the threads that release
    Socket epoll_;                                       // closed like a socket
    bool listening_ = true;
    std::uint64_t next_id_ = 2;
    std::map<std::uint64_t, Held> arriving_;  // by id, which is the order of arrival
    std::deque<Held> queued_;                 // head whole, waiting for a slot
};

void empty_wake_pipe(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

void accept_loop(const std::shared_ptr<const Listener>& listener_ptr, const std::shared_ptr<ServerShared>& shared,
                 const std::atomic<bool>& ready) {
    const Listener& listener = *listener_ptr;
    Gate gate(listener_ptr, shared);
    bool reported = false;
    std::chrono::steady_clock::time_point backoff_until{};  // the listener is left alone until then
    while (!shared->channels.global->shutdown_flag) {
        auto now = std::chrono::steady_clock::now();
        const bool backing_off = now < backoff_until;
        gate.watch_listener(!backing_off);
        int timeout = gate.next_wait();
        if (backing_off) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_until - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        Gate::Woken woken = gate.wait(timeout);
        if (woken.pipe) empty_wake_pipe(listener.wake_fd());
        gate.step();
        if (woken.listener) {
            // Close-on-exec: a child that inherited a browser connection would keep its answer from ending.
            int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                reported = false;
                gate.add(Held{Socket(conn), std::chrono::steady_clock::now(), ready.load()});
                gate.step();
            } else {
                int error = errno;
                if (!accept_failure_passes(error)) throw std::system_error(error, std::generic_category(), "accept");
                if (short_of_resources(error)) {
                    if (!reported) console_line("proxyError IO: accept: " + std::generic_category().message(error));
                    reported = true;
                    backoff_until = std::chrono::steady_clock::now() + kAcceptBackoff;
                }
            }
        }
    }
}

void check_game_server_setting() {
    auto text = lookup_env("GRUMVALE_SERVER");
    if (!text) return;
    auto uri = parse_absolute_uri(*text);
    std::string scheme = uri ? uri->scheme : "";
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!uri || (scheme != "http:" && scheme != "https:") || uri->host.empty())
        throw InternalError("GRUMVALE_SERVER is not an absolute http or https URL: " + show_string(*text));
}

void run_server(RequestHandler page_handler, RequestHandler chat_handler, int port) {
    check_game_server_setting();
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

    if (port < 1) throw InternalError("port out of range: " + std::to_string(port));
    // The listener lives until the process ends: connection threads may still wake it.
    auto listener = std::make_shared<Listener>(listen_address(), port);
    shared->wake_accept = [listener] { listener->wake(); };
    accept_loop(listener, shared, *ready);
    console_line("Shutting down.");
    drain_log_channel(shared->channels.logchan);
}

}  // namespace grumvale
