#include "http/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/Util.h"
#include "base/NoDestructor.h"
#include "base/Fd.h"

namespace grumvale {

namespace {

// The texts of OpenSSL's error queue of this thread, which is emptied.
std::string openssl_errors() {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

void fail_if_passed(const std::optional<Deadline>& deadline) {
    if (deadline && deadline->passed()) throw TimeoutError(deadline->text());
}

// Waits until the descriptor is ready for `events` (or has an error the next call reports). False
// when the wait limit ran out first; TimeoutError when the deadline comes first.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit, const std::optional<Deadline>& deadline) {
    using namespace std::chrono;
    const auto limit_end = steady_clock::now() + limit;
    while (true) {
        const auto now = steady_clock::now();
        auto end = limit_end;
        bool deadline_first = false;
        if (deadline && deadline->at <= end) {
            end = deadline->at;
            deadline_first = true;
        }
        if (now >= end) {
            if (deadline_first) throw TimeoutError(deadline->text());
            return false;
        }
        const auto left = ceil<milliseconds>(end - now).count();
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) raise_errno("poll");
    }
}

}  // namespace

bool is_ipv4_literal(std::string_view host) {
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

// ---------------------------------------------------------------------------------------------
// Sockets

namespace {

// The protocol number of "tcp", looked up once: the lookup reads the protocols database, which does
// not change while the process runs. A system without that database still speaks TCP: its fixed
// number then.
int tcp_protocol() {
    static const int protocol = [] {
        protoent entry{};
        protoent* found = nullptr;
        char buffer[1024];
        if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            return found->p_proto;
        return static_cast<int>(IPPROTO_TCP);
    }();
    return protocol;
}

}  // namespace

Socket newTcpSocket() {
    const int protocol = tcp_protocol();
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
    if (!socket.valid()) raise_errno("socket");
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        int error = errno;
        socket.close();
        raise_errno(error, "setsockopt SO_KEEPALIVE");
    }
    return socket;
}

namespace {

// A new socket with its connect to the address started; `connected` says whether it completed at once.
// Left non-blocking after the connect: both transports wait in poll, so putting the blocking mode back
// was one system call more per request for nothing.
Socket start_connect(const sockaddr_in& address, const std::string& where, bool& connected) {
    Socket socket = newTcpSocket();
    if (::fcntl(socket.fd(), F_SETFL, O_NONBLOCK) != 0)
        raise_errno("fcntl O_NONBLOCK");
    connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno != EINPROGRESS)
        raise_errno("connect to " + where);
    return socket;
}

}  // namespace

namespace {

NoDestructor<std::mutex> name_lookup_mutex;
NoDestructor<NameLookup> name_lookup;
std::atomic<bool> name_lookup_set{false};

int look_up(const char* host, const addrinfo* hints, addrinfo** found) {
    if (name_lookup_set.load()) {
        NameLookup lookup;
        {
            std::lock_guard lock(*name_lookup_mutex);
            lookup = *name_lookup;
        }
        if (lookup) return lookup(host, hints, found);
    }
    return ::getaddrinfo(host, nullptr, hints, found);
}

}  // namespace

void set_name_lookup_for_tests(NameLookup lookup) {
    std::lock_guard lock(*name_lookup_mutex);
    name_lookup_set = static_cast<bool>(lookup);
    *name_lookup = std::move(lookup);
}

Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const std::optional<Deadline>& deadline) {
    const std::string where = host + ":" + std::to_string(port);
    if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port in " + where);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = look_up(host.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw std::runtime_error("Cannot resolve host " + host + ": " + ::gai_strerror(rc));
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));
    fail_if_passed(deadline);

    bool connected = false;
    Socket socket = start_connect(address, where, connected);
    if (!connected) {
        if (!wait_ready(socket.fd(), POLLOUT, timeout, deadline))
            throw TimeoutError("connect to " + where + ": no answer within " + describe_duration(timeout));
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) raise_errno(error, "connect to " + where);
    }
    return socket;
}

SocketTransport::SocketTransport(Socket socket, std::chrono::milliseconds wait_limit)
    : socket_(std::move(socket)), wait_limit_(wait_limit) {}

// Both directions work without blocking and wait in poll, so that no wait outlasts the wait limit or
// the deadline.
std::size_t SocketTransport::receive(char* buf, std::size_t capacity) {
    while (true) {
        fail_if_passed(deadline_);
        ssize_t n = ::recv(socket_.fd(), buf, capacity, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) raise_errno("recv");
        if (!wait_ready(socket_.fd(), POLLIN, wait_limit_, deadline_))
            throw TimeoutError("no data for " + describe_duration(wait_limit_));
    }
}

void SocketTransport::send(std::string_view bytes) {
    while (!bytes.empty()) {
        fail_if_passed(deadline_);
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) raise_errno("send");
        if (!wait_ready(socket_.fd(), POLLOUT, wait_limit_, deadline_))
            throw TimeoutError("peer took no data for " + describe_duration(wait_limit_));
    }
}

void SocketTransport::send_parts(std::span<const std::string_view> parts) {
    std::vector<iovec> pieces;
    pieces.reserve(parts.size());
    for (std::string_view part : parts) {
        if (!part.empty()) pieces.push_back(iovec{const_cast<char*>(part.data()), part.size()});
    }
    std::size_t first = 0;  // pieces before it are sent whole
    while (first < pieces.size()) {
        fail_if_passed(deadline_);
        msghdr message{};
        message.msg_iov = pieces.data() + first;
        message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) raise_errno("send");
            if (!wait_ready(socket_.fd(), POLLOUT, wait_limit_, deadline_))
                throw TimeoutError("peer took no data for " + describe_duration(wait_limit_));
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < pieces.size() && sent >= pieces[first].iov_len) sent -= pieces[first++].iov_len;
        if (sent > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
            pieces[first].iov_len -= sent;
        }
    }
}

void SocketTransport::close() noexcept { socket_.close(); }

bool SocketTransport::open_and_quiet() noexcept {
    char byte;
    ssize_t n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<BufferedConnection> browser_connection(Socket accepted, std::chrono::milliseconds wait_limit) {
    return std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(accepted), wait_limit));
}

namespace {

// A socket transport that first gives the bytes read off its socket before it was made.
class ReadAheadTransport : public SocketTransport {
public:
    ReadAheadTransport(Socket socket, std::string received, std::chrono::milliseconds wait_limit)
        : SocketTransport(std::move(socket), wait_limit), received_(std::move(received)) {}

    std::size_t receive(char* buf, std::size_t capacity) override {
        if (given_ == received_.size()) return SocketTransport::receive(buf, capacity);
        std::size_t n = std::min(capacity, received_.size() - given_);
        std::memcpy(buf, received_.data() + given_, n);
        given_ += n;
        if (given_ == received_.size()) {
            std::string().swap(received_);  // a large body is not held twice for long
            given_ = 0;
        }
        return n;
    }

private:
    std::string received_;
    std::size_t given_ = 0;
};

}  // namespace

std::unique_ptr<BufferedConnection> browser_connection(Socket accepted, std::string received,
                                                       std::chrono::milliseconds wait_limit) {
    return std::make_unique<BufferedConnection>(
        std::make_unique<ReadAheadTransport>(std::move(accepted), std::move(received), wait_limit));
}

std::unique_ptr<BufferedConnection> open_plain_connection(const std::string& host, int port,
                                                          const ExchangeTimeouts& timeouts,
                                                          const std::optional<Deadline>& deadline) {
    return plain_connection_on(connect_tcp(host, port, timeouts.connect, deadline), timeouts, deadline);
}

std::unique_ptr<BufferedConnection> plain_connection_on(Socket socket, const ExchangeTimeouts& timeouts,
                                                        const std::optional<Deadline>& deadline) {
    auto conn = std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(socket), timeouts.wait));
    conn->connSetDeadline(deadline);
    return conn;
}

// ---------------------------------------------------------------------------------------------
// TLS client

namespace {

// The sessions servers gave this process, the last one per "host:port", so that the next connection
// to the same host and server name resumes instead of running a full handshake (TLS 1.3 tickets
// arrive after the handshake, while the answer is read: they are kept when they come). One session
// serves several connections, as browsers and nginx reuse theirs.
class SessionCache {
public:
    ~SessionCache() {
        for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
    }
    // Takes the reference it is given.
    void keep(const std::string& key, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        SSL_SESSION*& slot = sessions_[key];
        if (slot != nullptr) SSL_SESSION_free(slot);
        slot = session;
    }
    // A reference of its own to the session kept for the key, or null.
    SSL_SESSION* find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return nullptr;
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

// Where a context keeps its session cache, and a session its cache key.
int cache_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
int key_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's new-session callback: 1 when the cache took the session.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
    if (key == nullptr || cache == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
    cache->keep(*key, session);
    return 1;
}

}  // namespace

std::string tls_trust_settings() {
    return lookup_env("SSL_CERT_FILE").value_or("-") + '\n' + lookup_env("SSL_CERT_DIR").value_or("-");
}

namespace {

// The client context, made again only when the trusted-authority settings change (tests point
// SSL_CERT_FILE at their own authority); its session cache goes with it.
std::shared_ptr<SSL_CTX> client_context() {
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::string> made_for;
    static NoDestructor<std::shared_ptr<SSL_CTX>> context;
    std::string settings = tls_trust_settings();
    std::lock_guard lock(*mutex);
    if (*context && settings == *made_for) return *context;
    auto cache = std::make_shared<SessionCache>();
    std::shared_ptr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()), [cache](SSL_CTX* ctx) { SSL_CTX_free(ctx); });
    if (!made) throw std::runtime_error("TLS context: " + openssl_errors());
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(made.get()) != 1)
        throw std::runtime_error("TLS trusted authorities: " + openssl_errors());
    // A body framed by the close of the connection ends at the peer's close, with or without a
    // close-notify; a length or chunked framing still notices a cut-off body.
    SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_ex_data(made.get(), cache_index(), cache.get());
    SSL_CTX_set_session_cache_mode(made.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(made.get(), keep_session);
    *context = made;
    *made_for = settings;
    return *context;
}

// A TLS session over a non-blocking socket: every TLS call that must wait for the peer waits in
// poll, within the wait limit and the deadline, as the plain transport does.
class TlsTransport : public Transport {
public:
    // The session key is "host:port": sessions are kept and offered for that server name alone.
    TlsTransport(Socket socket, std::shared_ptr<SSL_CTX> context, SSL* ssl, std::chrono::milliseconds wait_limit,
                 std::string session_key)
        : socket_(std::move(socket)),
          context_(std::move(context)),
          ssl_(ssl),
          wait_limit_(wait_limit),
          session_key_(std::move(session_key)) {
        SSL_set_ex_data(ssl_, key_index(), &session_key_);
    }
    ~TlsTransport() override { close(); }

    // Runs the handshake; the reason of a failure in the text.
    void handshake(const std::string& where) {
        ERR_clear_error();
        while (true) {
            errno = 0;
            int rc = SSL_connect(ssl_);
            if (rc == 1) return;
            int saved_errno = errno;
            int error = SSL_get_error(ssl_, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (wait_for(error)) continue;
                throw std::runtime_error("TLS handshake with " + where +
                                         " failed: no answer within " + describe_duration(wait_limit_));
            }
            long verify = SSL_get_verify_result(ssl_);
            std::string why;
            if (verify != X509_V_OK) {
                why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
                ERR_clear_error();
            } else {
                why = openssl_errors();
            }
            if (why.empty() && error == SSL_ERROR_SYSCALL && saved_errno != 0)
                why = std::strerror(saved_errno);
            else if (why.empty())
                why = "connection closed during the handshake";
            throw std::runtime_error("TLS handshake with " + where + " failed: " + why);
        }
    }

    std::size_t receive(char* buf, std::size_t capacity) override {
        while (true) {
            fail_if_passed(deadline_);
            ERR_clear_error();
            errno = 0;
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
            if (n > 0) return static_cast<std::size_t>(n);
            int saved_errno = errno;
            int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (wait_for(error)) continue;
                throw TimeoutError("no data for " + describe_duration(wait_limit_));
            }
            if (error == SSL_ERROR_SYSCALL) {
                if (saved_errno != 0) raise_errno(saved_errno, "TLS receive");
                return 0;
            }
            throw std::runtime_error("TLS receive failed: " + openssl_errors());
        }
    }

    void send(std::string_view bytes) override {
        if (bytes.empty()) return;
        if (bytes.size() > INT_MAX) throw std::runtime_error("TLS send: message too large");
        while (true) {
            fail_if_passed(deadline_);
            ERR_clear_error();
            errno = 0;
            // Retried with the same bytes after a wait, as OpenSSL requires; it reports success only
            // when all of them are written.
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0) return;
            int saved_errno = errno;
            int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (wait_for(error)) continue;
                throw TimeoutError("peer took no data for " + describe_duration(wait_limit_));
            }
            if (error == SSL_ERROR_SYSCALL && saved_errno != 0)
                raise_errno(saved_errno, "TLS send");
            throw std::runtime_error("TLS send failed: " + openssl_errors());
        }
    }

    void close() noexcept override {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);  // close-notify; the peer's answer is not awaited
            SSL_free(ssl_);
            ssl_ = nullptr;
            ERR_clear_error();
        }
        socket_.close();
    }

    void set_deadline(std::optional<Deadline> deadline) override { deadline_ = deadline; }

    // A peek that never waits: it reads what has come (session tickets, which are kept, or the
    // server's close) and reports application data or the end as not quiet.
    bool open_and_quiet() noexcept override {
        if (ssl_ == nullptr) return false;
        char byte;
        ERR_clear_error();
        int n = SSL_peek(ssl_, &byte, 1);
        bool quiet = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        return quiet;
    }

private:
    // Waits for what OpenSSL asked for; false when the wait limit ran out.
    bool wait_for(int ssl_error) {
        return wait_ready(socket_.fd(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait_limit_, deadline_);
    }

    Socket socket_;
    std::shared_ptr<SSL_CTX> context_;
    SSL* ssl_;
    std::chrono::milliseconds wait_limit_;
    std::optional<Deadline> deadline_;
    std::string session_key_;
};

}  // namespace

std::unique_ptr<BufferedConnection> open_tls_connection(const std::string& host, int port,
                                                        const ExchangeTimeouts& timeouts,
                                                        const std::optional<Deadline>& deadline) {
    const std::string where = host + ":" + std::to_string(port);
    Socket socket = connect_tcp(host, port, timeouts.connect, deadline);
    const int fd = socket.fd();
    std::shared_ptr<SSL_CTX> context = client_context();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    // The transport owns session and socket from here on, so every failure below frees both.
    auto transport = std::make_unique<TlsTransport>(std::move(socket), context, ssl, timeouts.wait, where);
    transport->set_deadline(deadline);
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(context.get(), cache_index()));
    if (SSL_SESSION* session = cache != nullptr ? cache->find(where) : nullptr) {
        SSL_set_session(ssl, session);  // takes a reference of its own
        SSL_SESSION_free(session);
    }
    bool named = is_ipv4_literal(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named || SSL_set_fd(ssl, fd) != 1) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    transport->handshake(where);
    return std::make_unique<BufferedConnection>(std::move(transport));
}

}  // namespace grumvale
