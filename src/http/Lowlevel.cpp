#include "http/Lowlevel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/Console.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Log.h"

namespace grumvale {

namespace {

std::string describe_duration(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt time-out");
}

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

// A blocking socket whose time-out ran out: OpenSSL reports it as a read or write to retry.
bool timed_out(int ssl_error, int saved_errno) {
    return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
           (ssl_error == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Socket newTcpSocket() {
    // A system without a protocols database still speaks TCP: fall back to its fixed number.
    int protocol = IPPROTO_TCP;
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        protocol = found->p_proto;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    Socket socket(fd);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        int error = errno;
        socket.close();
        throw std::system_error(error, std::generic_category(), "setsockopt SO_KEEPALIVE");
    }
    return socket;
}

Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const std::string where = host + ":" + std::to_string(port);
    if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port in " + where);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        throw std::runtime_error("Cannot resolve host " + host + ": " + ::gai_strerror(rc));
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    Socket socket = newTcpSocket();
    int flags = ::fcntl(socket.fd(), F_GETFL);
    ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) throw std::system_error(errno, std::generic_category(), "connect to " + where);
        pollfd p{socket.fd(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) throw TimeoutError("connect to " + where + ": no answer within " + describe_duration(timeout));
        if (ready < 0) throw std::system_error(errno, std::generic_category(), "connect to " + where);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw std::system_error(error, std::generic_category(), "connect to " + where);
    }
    ::fcntl(socket.fd(), F_SETFL, flags);
    return socket;
}

SocketTransport::SocketTransport(Socket socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
    set_socket_timeouts(socket_.fd(), timeout_);
}

std::size_t SocketTransport::receive(char* buf, std::size_t capacity) {
    while (true) {
        ssize_t n = ::recv(socket_.fd(), buf, capacity, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw TimeoutError("no data for " + describe_duration(timeout_));
        throw std::system_error(errno, std::generic_category(), "recv");
    }
}

void SocketTransport::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw TimeoutError("peer took no data for " + describe_duration(timeout_));
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SocketTransport::close() noexcept { socket_.close(); }

std::unique_ptr<BufferedConnection> browser_connection(Socket accepted, std::chrono::milliseconds timeout) {
    return std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(accepted), timeout));
}

std::unique_ptr<BufferedConnection> open_plain_connection(const std::string& host, int port) {
    Socket socket = connect_tcp(host, port, kUpstreamConnectTimeout);
    return std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(socket), kUpstreamReadTimeout));
}

// ---------------------------------------------------------------------------------------------
// TLS client

namespace {

// The client context, made again only when the trusted-authority settings change (tests point
// SSL_CERT_FILE at their own authority).
std::shared_ptr<SSL_CTX> client_context() {
    static std::mutex mutex;
    static std::string made_for;
    static std::shared_ptr<SSL_CTX> context;
    std::string settings = lookup_env("SSL_CERT_FILE").value_or("-") + '\n' + lookup_env("SSL_CERT_DIR").value_or("-");
    std::lock_guard lock(mutex);
    if (context && settings == made_for) return context;
    std::shared_ptr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!made) throw std::runtime_error("TLS context: " + openssl_errors());
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(made.get()) != 1)
        throw std::runtime_error("TLS trusted authorities: " + openssl_errors());
    // A body framed by the close of the connection ends at the peer's close, with or without a
    // close-notify; a length or chunked framing still notices a cut-off body.
    SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    context = made;
    made_for = settings;
    return context;
}

class TlsTransport : public Transport {
public:
    TlsTransport(Socket socket, std::shared_ptr<SSL_CTX> context, SSL* ssl)
        : socket_(std::move(socket)), context_(std::move(context)), ssl_(ssl) {}
    ~TlsTransport() override { close(); }

    std::size_t receive(char* buf, std::size_t capacity) override {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
        if (n > 0) return static_cast<std::size_t>(n);
        int saved_errno = errno;
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (timed_out(error, saved_errno)) throw TimeoutError("no data for " + describe_duration(kUpstreamReadTimeout));
        if (error == SSL_ERROR_SYSCALL) {
            if (saved_errno != 0) throw std::system_error(saved_errno, std::generic_category(), "TLS receive");
            return 0;
        }
        throw std::runtime_error("TLS receive failed: " + openssl_errors());
    }

    void send(std::string_view bytes) override {
        if (bytes.empty()) return;
        if (bytes.size() > INT_MAX) throw std::runtime_error("TLS send: message too large");
        ERR_clear_error();
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) return;
        int saved_errno = errno;
        int error = SSL_get_error(ssl_, n);
        if (timed_out(error, saved_errno))
            throw TimeoutError("peer took no data for " + describe_duration(kUpstreamReadTimeout));
        if (error == SSL_ERROR_SYSCALL && saved_errno != 0)
            throw std::system_error(saved_errno, std::generic_category(), "TLS send");
        throw std::runtime_error("TLS send failed: " + openssl_errors());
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

private:
    Socket socket_;
    std::shared_ptr<SSL_CTX> context_;
    SSL* ssl_;
};

bool is_ipv4_literal(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

std::unique_ptr<BufferedConnection> open_tls_connection(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    Socket socket = connect_tcp(host, port, kUpstreamConnectTimeout);
    set_socket_timeouts(socket.fd(), kUpstreamReadTimeout);
    const int fd = socket.fd();
    std::shared_ptr<SSL_CTX> context = client_context();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    // The transport owns session and socket from here on, so every failure below frees both.
    auto transport = std::make_unique<TlsTransport>(std::move(socket), context, ssl);
    bool named = is_ipv4_literal(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named || SSL_set_fd(ssl, fd) != 1) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc != 1) {
        int saved_errno = errno;
        int error = SSL_get_error(ssl, rc);
        long verify = SSL_get_verify_result(ssl);
        std::string why;
        if (verify != X509_V_OK) {
            why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
            ERR_clear_error();
        } else {
            why = openssl_errors();
        }
        if (why.empty() && timed_out(error, saved_errno))
            why = "no answer within " + describe_duration(kUpstreamReadTimeout);
        else if (why.empty() && error == SSL_ERROR_SYSCALL && saved_errno != 0)
            why = std::strerror(saved_errno);
        else if (why.empty())
            why = "connection closed during the handshake";
        throw std::runtime_error("TLS handshake with " + where + " failed: " + why);
    }
    return std::make_unique<BufferedConnection>(std::move(transport));
}

// ---------------------------------------------------------------------------------------------
// Browser request reader and response writer

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A Content-Length as the browser reader takes it: leading white space, an optional "-", digits, and
// anything after them ignored. Values past `cap` read as cap + 1, so they never overflow.
std::optional<std::int64_t> lenient_length(std::string_view text, std::int64_t cap) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::size_t start = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), cap + 1);
    if (i == start) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

HttpResult<RequestHead> parseRequestHead(std::span<const std::string> lines) {
    if (lines.empty()) return HttpFailure::closed();
    std::string_view line = strip_line_end(lines.front());
    std::vector<std::string_view> words = split_words(line);
    auto bad_line = [&] {
        return HttpFailure::parse("parseRequestHead", "Request command line parse failure: " + std::string(line));
    };
    if (words.empty()) return HttpFailure::closed();
    if (words.size() < 2) return bad_line();
    std::optional<Uri> uri = parse_uri_reference(words[1]);
    if (!uri) return bad_line();
    auto headers = parse_headers(lines.subspan(1));
    if (!headers.ok()) return headers.failure();
    HeaderList& list = headers.value();
    if (words.size() > 2 && words[2] != "HTTP/1.1") list.insert(list.begin(), {"X-HTTP-Version", std::string(words[2])});
    return RequestHead{Method::from_word(words[0]), std::move(*uri), std::move(list)};
}

HttpResult<Request> receiveHTTP(BrowserConnection& conn, const ReadLimits& limits) {
    const std::string body_too_large = "Request body larger than " + std::to_string(limits.body) + " bytes";
    try {
        std::vector<std::string> lines;
        try {
            lines = read_request_head_lines(conn, limits.head);
        } catch (const LimitExceeded&) {
            return HttpFailure::parse("receiveHTTP", "Request head larger than " + std::to_string(limits.head) + " bytes");
        }
        auto head = parseRequestHead(lines);
        if (!head.ok()) return head.failure();
        Request request{std::move(head.value().uri), std::move(head.value().method), std::move(head.value().headers), {}};
        if (const std::string* te = find_header(request.headers, "Transfer-Encoding")) {
            std::string coding;
            for (char c : *te) coding += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            std::size_t first = coding.find_first_not_of(" \t\r\n\f\v");
            std::size_t last = coding.find_last_not_of(" \t\r\n\f\v");
            coding = first == std::string::npos ? std::string() : coding.substr(first, last - first + 1);
            if (coding != "chunked") return HttpFailure::parse("receiveHTTP", "Unknown Transfer-Encoding");
            ChunkedBody chunked = read_chunked_body(conn, limits, "receiveHTTP");
            auto trailers = parse_headers(chunked.trailer_lines);
            if (!trailers.ok()) return trailers.failure();
            request.body = std::move(chunked.body);
            for (auto& header : trailers.value()) request.headers.push_back(std::move(header));
        } else if (const std::string* cl = find_header(request.headers, "Content-Length")) {
            const auto cap = static_cast<std::int64_t>(limits.body);
            std::optional<std::int64_t> length = lenient_length(*cl, cap);
            if (!length || *length < 0) return HttpFailure::parse("unrecognized Content-Length value", *cl);
            if (*length > cap) return HttpFailure::parse("receiveHTTP", body_too_large);
            request.body = conn.connGetBlock(static_cast<std::size_t>(*length));
        }
        return request;
    } catch (const HttpFailureError& e) {
        return e.failure();
    } catch (const std::exception& e) {
        return HttpFailure::stream(std::string("receiveHTTP ") + e.what());
    }
}

void respondHTTP(BrowserConnection& conn, const Response& response) {
    try {
        conn.connPut(render_response_head(response));
        conn.connPut(response.body);
        conn.connFlush();
    } catch (const std::exception&) {
        // The browser went away; the caller closes the connection all the same.
    }
}

void closeConnection(BrowserConnection& conn) { conn.connClose(); }

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

namespace {

const char* const kProxyVariable = "GRUMVALE_USE_PROXY_SERVER";

// The exchanges take no request context; log_http only prints, so an empty one serves.
const RefType& no_context() {
    static const RefType ref{};
    return ref;
}

int port_or(const Uri& uri, int fallback, const std::string& what) {
    if (uri.port.size() <= 1) return fallback;
    std::optional<int> port = uri.port_number();
    if (!port || *port == 0) throw InternalError("Invalid port in " + what);
    return *port;
}

// Host and port of "host" or "host:port", read as an authority.
UpstreamTarget authority_target(const std::string& authority, const std::string& scheme, int default_port,
                                const std::string& what) {
    std::optional<Uri> uri = parse_absolute_uri(scheme + "//" + authority + "/");
    if (!uri || uri->host.empty()) throw InternalError("No host in " + what + ": " + show_string(authority));
    return UpstreamTarget{uri->host, port_or(*uri, default_port, what)};
}

std::string request_host(const Request& request) {
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header").host;
    if (request.uri.has_authority && !request.uri.host.empty()) return request.uri.host;
    throw InternalError("Request names no host: " + request.uri.display());
}

HttpResult<Response> send_plain_to(const UpstreamTarget& target, const Request& request) {
    auto conn = open_plain_connection(target.host, target.port);
    auto result = http_exchange(*conn, normalize_request(request, {.close = true, .for_proxy = true}));
    conn->connClose();
    return result;
}

HttpResult<Response> send_tls(const Request& request, bool warn_without_length) {
    const std::string host = request_host(request);
    const int port = port_or(request.uri, 443, "request URI");
    auto conn = open_tls_connection(host, port);
    conn->connPut(render_request_head(request));
    conn->connPut(request.body);
    conn->connFlush();
    auto head = read_response_head(*conn, kMaxResponseHeadBytes);
    SwitchOptions options;
    options.warn_without_length = warn_without_length;
    // The body left with the head: an interim answer must not make it go twice.
    auto result = switch_response(*conn, true, true, std::move(head), request, options);
    conn->connClose();
    return result;
}

ExchangeResult to_exchange_result(const Uri& uri, const HttpResult<Response>& result, const std::string& name) {
    if (!result.ok()) {
        const std::string& text = result.failure().text;
        console_line(name + ": " + text);
        throw InternalError(name + "[" + text + "]");
    }
    const Response& response = result.value();
    return ExchangeResult{uri, response.body, headerPairs(response.headers), response.code};
}

}  // namespace

UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy) {
    if (proxy) return authority_target(*proxy, "proxy:", 80, std::string(kProxyVariable));
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header");
    if (request.uri.has_authority && !request.uri.host.empty())
        return UpstreamTarget{request.uri.host, port_or(request.uri, 80, "request URI")};
    throw InternalError("Request names no host: " + request.uri.display());
}

UriRequest make_request(const std::string& useragent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<FormPairs>& params, bool for_proxy) {
    Request request;
    request.uri = uri;
    if (cookie) request.headers.emplace_back("Cookie", *cookie);
    request.headers.emplace_back("User-Agent", useragent);
    if (params) {
        request.method = Method{MethodKind::POST, {}};
        request.body = form_encode_pairs(*params);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    } else {
        request.method = Method{MethodKind::GET, {}};
    }
    return {uri, normalize_request(std::move(request), {.close = false, .for_proxy = for_proxy})};
}

ExchangeResult doHTTPreq(const UriRequest& request) {
    const bool tls = !lookup_env(kProxyVariable) && request.first.scheme == "https:";
    auto result = log_http(no_context(), "doHTTPreq",
                           [&] { return tls ? sendTLSHTTP(request.second) : sendPlainHTTP(request.second); });
    return to_exchange_result(request.first, result, "doHTTPreq");
}

ExchangeResult doHTTPSreq(const UriRequest& request) {
    auto result = log_http(no_context(), "doHTTPSreq", [&] { return sendTLSHTTP(request.second); });
    return to_exchange_result(request.first, result, "doHTTPSreq");
}

HttpResult<Response> sendPlainHTTP(const Request& request) {
    return send_plain_to(plain_target(request, lookup_env(kProxyVariable)), request);
}

HttpResult<Response> sendTLSHTTP(const Request& request) { return send_tls(request, true); }

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
    try {
        return read_head_lines(conn, kMaxResponseHeadBytes);
    } catch (const LimitExceeded&) {
        throw HttpFailureError(HttpFailure::parse(
            "readHeadLines", "Response head larger than " + std::to_string(kMaxResponseHeadBytes) + " bytes"));
    }
}

HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request) {
    SwitchOptions options;
    options.warn_without_length = true;
    return switch_response(conn, allow_retry, body_sent, std::move(head), request, options);
}

HeaderList headerPairs(const HeaderList& headers) { return headers; }

// ---------------------------------------------------------------------------------------------
// Upstream request channels

ConnChanReply serve_conn_item(const ConnChanItem& item) {
    try {
        const std::optional<std::string> proxy = lookup_env(kProxyVariable);
        Request request = normalize_request(item.request, {.close = true, .for_proxy = true});
        // Without a proxy an https page goes over TLS: plain HTTP would carry the session cookie in clear.
        // The end of the stream, which the TLS reader raises, is reported as on the plain path.
        HttpResult<Response> result = [&]() -> HttpResult<Response> {
            if (proxy || item.uri.scheme != "https:") return send_plain_to(plain_target(request, proxy), request);
            try {
                return send_tls(request, false);
            } catch (const HttpFailureError& e) {
                return e.failure();
            }
        }();
        if (!result.ok()) throw NetworkError("duzaVOZU error: [" + result.failure().text + "]");
        Response& response = result.value();
        HeaderList pairs = headerPairs(response.headers);
        std::string body = response.body;
        int code = response.code;
        return ConnChanResult{item.uri, std::move(body), std::move(pairs), code, std::move(response)};
    } catch (...) {
        // Whatever went wrong, the requester gets it: no reply slot is ever left empty.
        return ConnChanReply(std::current_exception());
    }
}

ConnChan new_conn_channel() {
    return std::make_shared<ServedQueue<ConnChanItem>>(
        "HTTPlow:slowconnchan", [](ConnChanItem& item) { item.reply->put(serve_conn_item(item)); });
}

}  // namespace grumvale
