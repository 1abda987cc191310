/*
 * Carries HTTP both ways: it reads browser requests and answers them, and makes single exchanges
 * with an upstream server over plain TCP or TLS. An upstream exchange finds its target, opens a
 * fresh connection under one deadline, sends, reads the response and closes. SocketTransport and
 * TlsTransport both wait in wait_ready, which bounds a single wait by a limit and the whole by the
 * deadline. Message failures travel as HttpResult values until doHTTPreq, doHTTPSreq or the
 * channel worker turns them into exceptions; socket and TLS errors are thrown directly.
 * Connections share the cached TLS context, guarded by a mutex.
 */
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
#include "base/Text.h"
#include "base/Util.h"
#include "base/Log.h"
#include "base/NoDestructor.h"

namespace grumvale {

namespace {

// The texts of OpenSSL's error queue of this thread, which is emptied.
std::string openssl_errors() {
    // Reading an error removes it, so the loop ends at an empty queue and yields an empty text if
    // there was none. Several are joined oldest first, as in "first; second".
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Loops around non-blocking calls need this check because a peer that keeps the socket ready would
// never send them into wait_ready, where the deadline is otherwise noticed.
void fail_if_passed(const std::optional<Deadline>& deadline) {
    if (deadline && deadline->passed()) throw TimeoutError(deadline->text());
}

// Waits until the descriptor is ready for `events` (or has an error the next call reports). False
// when the wait limit ran out first; TimeoutError when the deadline comes first.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit, const std::optional<Deadline>& deadline) {
    using namespace std::chrono;
    // Fixed once, so a poll broken off by a signal resumes with the time left and does not start
    // the limit anew. With a limit of 30 s, a deadline 10 s away ends the wait after 10 s with
    // TimeoutError; one 60 s away lets it end after 30 s with false.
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
        // Rounded up, so 0.4 ms becomes 1 ms. Rounded down it would be a time-out of 0, and the
        // loop would spin until the end was reached.
        const auto left = ceil<milliseconds>(end - now).count();
        pollfd p{fd, events, 0};
        // poll takes an int, so a longer wait is cut to INT_MAX milliseconds. A poll that returns
        // 0 goes round again, and the check above decides whether time is really up.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

// Decides whether open_tls_connection matches the certificate against an address or a name.
// inet_pton takes only the full four-part decimal form; shorter numeric forms count as names.
bool is_ipv4_literal(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

Socket newTcpSocket() {
    // A system without a protocols database still speaks TCP: fall back to its fixed number.
    int protocol = IPPROTO_TCP;
    // The reentrant lookup writes into the caller's buffer, so threads opening sockets at once
    // share no static result. It can return 0 with found still null when there is no entry, hence
    // both checks.
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        protocol = found->p_proto;
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        // Saved before the close, which may itself change errno.
        int error = errno;
        socket.close();
        throw std::system_error(error, std::generic_category(), "setsockopt SO_KEEPALIVE");
    }
    return socket;
}

Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const std::optional<Deadline>& deadline) {
    const std::string where = host + ":" + std::to_string(port);
    // Checked before the lookup: the cast to uint16_t further down would silently turn 65536 into
    // 0.
    if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port in " + where);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service name is passed, so the port is filled in below. The lookup blocks and knows
    // nothing of the time-out or the deadline, which is why the deadline is checked before a
    // socket is made.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        throw std::runtime_error("Cannot resolve host " + host + ": " + ::gai_strerror(rc));
    sockaddr_in address{};
    // Copied out because the list is freed before the connect. The AF_INET hint ensures that the
    // entry holds a sockaddr_in.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));
    fail_if_passed(deadline);

    Socket socket = newTcpSocket();
    // Non-blocking for the connect, so that it returns at once with EINPROGRESS and the wait
    // happens in poll with a bound. The old flags are put back once connected.
    int flags = ::fcntl(socket.fd(), F_GETFL);
    ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) throw std::system_error(errno, std::generic_category(), "connect to " + where);
        if (!wait_ready(socket.fd(), POLLOUT, timeout, deadline))
            throw TimeoutError("connect to " + where + ": no answer within " + describe_duration(timeout));
        // A writable socket means only that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the error, for instance ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw std::system_error(error, std::generic_category(), "connect to " + where);
    }
    ::fcntl(socket.fd(), F_SETFL, flags);
    return socket;
}

SocketTransport::SocketTransport(Socket socket, std::chrono::milliseconds wait_limit)
    : socket_(std::move(socket)), wait_limit_(wait_limit) {}

// Both directions work without blocking and wait in poll, so that no wait outlasts the wait limit or
// the deadline.
std::size_t SocketTransport::receive(char* buf, std::size_t capacity) {
    // Tries the read first and waits only when nothing is there. A 0 from recv is passed on and,
    // for a non-empty buffer, means that the peer has closed its side.
    while (true) {
        fail_if_passed(deadline_);
        // MSG_DONTWAIT makes this one call non-blocking whatever the mode of the socket, so it
        // also works after connect_tcp has restored the flags.
        ssize_t n = ::recv(socket_.fd(), buf, capacity, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "recv");
        if (!wait_ready(socket_.fd(), POLLIN, wait_limit_, deadline_))
            throw TimeoutError("no data for " + describe_duration(wait_limit_));
    }
}

void SocketTransport::send(std::string_view bytes) {
    // send may take only part: if 600 of 1000 bytes are accepted, the view moves on to the last
    // 400. The wait limit thus applies to each stall, while the deadline covers them all.
    while (!bytes.empty()) {
        fail_if_passed(deadline_);
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, raised below; without it
        // SIGPIPE would by default end the process.
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "send");
        if (!wait_ready(socket_.fd(), POLLOUT, wait_limit_, deadline_))
            throw TimeoutError("peer took no data for " + describe_duration(wait_limit_));
    }
}

void SocketTransport::close() noexcept { socket_.close(); }

// No deadline is set here: receiveHTTP puts one on for each request and takes it off again.
std::unique_ptr<BufferedConnection> browser_connection(Socket accepted, std::chrono::milliseconds wait_limit) {
    return std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(accepted), wait_limit));
}

std::unique_ptr<BufferedConnection> open_plain_connection(const std::string& host, int port,
                                                          const ExchangeTimeouts& timeouts,
                                                          const std::optional<Deadline>& deadline) {
    // The deadline is handed over twice because the connect runs before there is a connection to
    // set it on. timeouts.connect bounds this step, timeouts.wait each later stall.
    Socket socket = connect_tcp(host, port, timeouts.connect, deadline);
    auto conn = std::make_unique<BufferedConnection>(std::make_unique<SocketTransport>(std::move(socket), timeouts.wait));
    conn->connSetDeadline(deadline);
    return conn;
}

// ---------------------------------------------------------------------------------------------
// TLS client

namespace {

// The client context, made again only when the trusted-authority settings change (tests point
// SSL_CERT_FILE at their own authority).
std::shared_ptr<SSL_CTX> client_context() {
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::string> made_for;
    static NoDestructor<std::shared_ptr<SSL_CTX>> context;
    // The cache key: both variables joined by a newline, with "-" for an unset one. It is compared
    // on every call because OpenSSL consults the variables only while the paths are loaded into a
    // new context.
    std::string settings = lookup_env("SSL_CERT_FILE").value_or("-") + '\n' + lookup_env("SSL_CERT_DIR").value_or("-");
    // Held while a context is made, so threads arriving together share one instead of each loading
    // the authorities.
    std::lock_guard lock(*mutex);
    if (*context && settings == *made_for) return *context;
    std::shared_ptr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!made) throw std::runtime_error("TLS context: " + openssl_errors());
    // Makes the client handshake fail when the chain does not verify; by default a client would
    // carry on.
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(made.get()) != 1)
        throw std::runtime_error("TLS trusted authorities: " + openssl_errors());
    // A body framed by the close of the connection ends at the peer's close, with or without a
    // close-notify; a length or chunked framing still notices a cut-off body.
    SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    *context = made;
    *made_for = settings;
    return *context;
}

// A TLS session over a non-blocking socket: every TLS call that must wait for the peer waits in
// poll, within the wait limit and the deadline, as the plain transport does.
class TlsTransport : public Transport {
public:
    // Takes ownership of ssl, which close frees. The socket must be non-blocking and attached to
    // ssl before handshake runs, and handshake must succeed before receive or send is used.
    TlsTransport(Socket socket, std::shared_ptr<SSL_CTX> context, SSL* ssl, std::chrono::milliseconds wait_limit)
        : socket_(std::move(socket)), context_(std::move(context)), ssl_(ssl), wait_limit_(wait_limit) {}
    // Also runs after an explicit close, which has set ssl_ to null, so the session is not freed
    // twice.
    ~TlsTransport() override { close(); }

    // Runs the handshake; the reason of a failure in the text.
    void handshake(const std::string& where) {
        // SSL_get_error consults this thread's error queue besides the return value, so leftovers
        // of an earlier call could be taken for a failure of this one.
        ERR_clear_error();
        while (true) {
            // Zeroed so that a value found afterwards stems from this call; it is copied before
            // SSL_get_error can change it.
            errno = 0;
            int rc = SSL_connect(ssl_);
            if (rc == 1) return;
            int saved_errno = errno;
            int error = SSL_get_error(ssl_, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // After the wait SSL_connect is called again and carries on where it stopped. The
                // deadline leaves through TimeoutError from wait_ready, so the throw below stands
                // for the wait limit alone.
                if (wait_for(error)) continue;
                throw std::runtime_error("TLS handshake with " + where +
                                         " failed: no answer within " + describe_duration(wait_limit_));
            }
            // Asked first because it names the cause, such as an expired certificate, where the
            // error queue has only a general verify failure. The queue is then emptied unread.
            long verify = SSL_get_verify_result(ssl_);
            std::string why;
            if (verify != X509_V_OK) {
                why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
                ERR_clear_error();
            } else {
                why = openssl_errors();
            }
            // An empty queue leaves two cases: a socket error with its errno, or a peer that ended
            // the connection part-way without one.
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
            // SSL_read takes an int, so a larger capacity is cut; the caller learns from the
            // result how much was read.
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
            if (n > 0) return static_cast<std::size_t>(n);
            int saved_errno = errno;
            int error = SSL_get_error(ssl_, n);
            // A close-notify and, through the option set on the context, a close without one both
            // end the stream here.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (wait_for(error)) continue;
                throw TimeoutError("no data for " + describe_duration(wait_limit_));
            }
            // With an errno, such as ECONNRESET, this is raised as an error; without one it is
            // taken as the end of the stream.
            if (error == SSL_ERROR_SYSCALL) {
                if (saved_errno != 0) throw std::system_error(saved_errno, std::generic_category(), "TLS receive");
                return 0;
            }
            throw std::runtime_error("TLS receive failed: " + openssl_errors());
        }
    }

    void send(std::string_view bytes) override {
        // Must return here, since OpenSSL leaves a write of 0 bytes undefined.
        if (bytes.empty()) return;
        // Refused, because the cast to int below could not hold the size.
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
                throw std::system_error(saved_errno, std::generic_category(), "TLS send");
            throw std::runtime_error("TLS send failed: " + openssl_errors());
        }
    }

    void close() noexcept override {
        // The close-notify needs both the session and the open socket, so the socket goes last.
        // SSL_free leaves the descriptor open because SSL_set_fd does not pass on its ownership.
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);  // close-notify; the peer's answer is not awaited
            SSL_free(ssl_);
            ssl_ = nullptr;
            ERR_clear_error();
        }
        socket_.close();
    }

    void set_deadline(std::optional<Deadline> deadline) override { deadline_ = deadline; }

private:
    // Waits for what OpenSSL asked for; false when the wait limit ran out.
    bool wait_for(int ssl_error) {
        // The direction comes from OpenSSL, not from the operation: a write may first have to
        // read, and polling for the wrong event could stall until the limit.
        return wait_ready(socket_.fd(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait_limit_, deadline_);
    }

    Socket socket_;
    std::shared_ptr<SSL_CTX> context_;
    // Owned, and null after close. handshake, receive and send use it without a check, so none of
    // them may follow close.
    SSL* ssl_;
    std::chrono::milliseconds wait_limit_;
    // Empty means that only the wait limit bounds each wait.
    std::optional<Deadline> deadline_;
};

}  // namespace

std::unique_ptr<BufferedConnection> open_tls_connection(const std::string& host, int port,
                                                        const ExchangeTimeouts& timeouts,
                                                        const std::optional<Deadline>& deadline) {
    const std::string where = host + ":" + std::to_string(port);
    Socket socket = connect_tcp(host, port, timeouts.connect, deadline);
    // Read now because socket is moved into the transport below; the number stays valid while the
    // transport keeps it open.
    const int fd = socket.fd();
    // connect_tcp has restored the earlier mode, so it is switched again, this time for good: in
    // blocking mode the SSL calls would wait inside themselves, past the limit and the deadline.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK");
    std::shared_ptr<SSL_CTX> context = client_context();
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    // The transport owns session and socket from here on, so every failure below frees both.
    auto transport = std::make_unique<TlsTransport>(std::move(socket), context, ssl, timeouts.wait);
    transport->set_deadline(deadline);
    // Sets what the certificate must match, before the handshake checks it; the chain alone would
    // also pass for a valid certificate of another host. An address is matched against IP entries
    // and sent without SNI, which carries only names. A name is both sent as SNI and matched.
    bool named = is_ipv4_literal(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named || SSL_set_fd(ssl, fd) != 1) throw std::runtime_error("TLS session for " + where + ": " + openssl_errors());
    transport->handshake(where);
    return std::make_unique<BufferedConnection>(std::move(transport));
}

// ---------------------------------------------------------------------------------------------
// Browser request reader and response writer

namespace {

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    // Runs of white space separate once and yield no empty words: "GET  /a " gives "GET" and "/a".
    // The words are views and live only as long as the text behind line.
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A Content-Length as the browser reader takes it: leading white space, an optional "-", digits, and
// anything after them ignored. Values past `cap` read as cap + 1, so they never overflow.
std::optional<std::int64_t> lenient_length(std::string_view text, std::int64_t cap) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    // The sign is kept so that the caller can refuse "-5"; "-0" comes out as 0 and passes.
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::size_t start = i;
    // With a cap of 100, "250" runs through 2, 25 and 101, and further digits leave it at 101,
    // which the caller sees as too large. "12abc" reads as 12.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), cap + 1);
    if (i == start) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

HttpResult<RequestHead> parseRequestHead(std::span<const std::string> lines) {
    // No lines, or a first line without a word, counts as closed; a single word or an unreadable
    // URI is a parse failure.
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
    // A version other than HTTP/1.1 is recorded at the front of the headers: "GET /a HTTP/1.0"
    // yields "X-HTTP-Version: HTTP/1.0". A line without a version adds nothing, and words after
    // the third are ignored.
    if (words.size() > 2 && words[2] != "HTTP/1.1") list.insert(list.begin(), {"X-HTTP-Version", std::string(words[2])});
    return RequestHead{Method::from_word(words[0]), std::move(*uri), std::move(list)};
}

namespace {

// The fields of a form in a query or a body, without decoding it: a flood of "&" is refused before
// any pair is made.
bool too_many_form_fields(std::string_view form) { return form_field_count(form) > kMaxFormFields; }

// Frames one request: the head, then a body by chunked coding, by Content-Length, or none when
// neither header is there. Exceptions from the connection are turned into returned failures at the
// end, so receiveHTTP still reaches the line that removes the deadline.
HttpResult<Request> read_request(BrowserConnection& conn, const ReadLimits& limits) {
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
        // Tested before Content-Length, so a request with both is read as chunked and its length
        // is not looked at.
        if (const std::string* te = find_header(request.headers, "Transfer-Encoding")) {
            std::string coding;
            // Lower-cased for ASCII only, independent of the locale, then trimmed: " Chunked" is
            // accepted, "gzip, chunked" is refused.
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
            // Checked before the body is read, so an oversized one is refused by its announced
            // length alone. A length equal to the limit passes.
            if (*length > cap) return HttpFailure::parse("receiveHTTP", body_too_large);
            request.body = conn.connGetBlock(static_cast<std::size_t>(*length));
        }
        std::string_view query = request.uri.query;  // "?" and the form, or empty
        if (!query.empty()) query.remove_prefix(1);
        // Query and body are counted separately, the body whatever its Content-Type says. Exactly
        // kMaxFormFields fields in each are still accepted.
        if (too_many_form_fields(query) || too_many_form_fields(request.body))
            return HttpFailure::parse("receiveHTTP",
                                      "Form with more than " + std::to_string(kMaxFormFields) + " fields");
        return request;
    } catch (const HttpFailureError& e) {
        return e.failure();
    } catch (const std::exception& e) {
        return HttpFailure::stream(std::string("receiveHTTP ") + e.what());
    }
}

}  // namespace

HttpResult<Request> receiveHTTP(BrowserConnection& conn, const ReadLimits& limits, std::chrono::milliseconds timeout) {
    // One deadline for head and body together: a client that sends a little now and then cannot hold
    // the reader longer than a client that sends nothing. Writing the answer has no such deadline.
    conn.connSetDeadline(Deadline::after(timeout, "request"));
    HttpResult<Request> result = read_request(conn, limits);
    conn.connSetDeadline(std::nullopt);
    return result;
}

// Reports nothing back, so the caller cannot tell a lost answer from a delivered one.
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

int port_or(const Uri& uri, int fallback, const std::string& what) {
    // A port text of at most one character, such as a bare ":", counts as not given. Port 0 is
    // refused like an unreadable one.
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

// Names the TLS peer, with the Host header before the URI. A port in the header is parsed but
// dropped, since send_tls takes the port from the URI.
std::string request_host(const Request& request) {
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header").host;
    if (request.uri.has_authority && !request.uri.host.empty()) return request.uri.host;
    throw InternalError("Request names no host: " + request.uri.display());
}

// Both exchanges run under one deadline from the start of the connect to the last byte of the body.
HttpResult<Response> send_plain_to(const UpstreamTarget& target, const Request& request,
                                   const ExchangeTimeouts& timeouts, const ReadLimits& limits = kUpstreamResponseLimits) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    auto conn = open_plain_connection(target.host, target.port, timeouts, deadline);
    auto result = http_exchange(*conn, normalize_request(request, {.close = true, .for_proxy = true}), limits);
    conn->connClose();
    return result;
}

// Sends the request as it stands, unlike send_plain_to, so callers pass one that is already
// normalised. The warning about a missing length is on for sendTLSHTTP and off for the channel
// worker.
HttpResult<Response> send_tls(const Request& request, bool warn_without_length, const ExchangeTimeouts& timeouts,
                              const ReadLimits& limits = kUpstreamResponseLimits) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    const std::string host = request_host(request);
    const int port = port_or(request.uri, 443, "request URI");
    auto conn = open_tls_connection(host, port, timeouts, deadline);
    conn->connPut(render_request_head(request));
    conn->connPut(request.body);
    conn->connFlush();
    auto head = read_response_head(*conn, limits.head);
    SwitchOptions options;
    options.limits = limits;
    options.warn_without_length = warn_without_length;
    // The body left with the head: an interim answer must not make it go twice.
    auto result = switch_response(*conn, true, true, std::move(head), request, options);
    conn->connClose();
    return result;
}

ExchangeResult to_exchange_result(const Uri& uri, HttpResult<Response>&& result, const std::string& name) {
    if (!result.ok()) {
        const std::string& text = result.failure().text;
        console_line(name + ": " + text);
        throw InternalError(name + "[" + text + "]");
    }
    // Body and headers are moved out, so result is spent afterwards.
    Response& response = result.value();
    return ExchangeResult{uri, std::move(response.body), std::move(response.headers), response.code};
}

}  // namespace

// The first source that applies wins: proxy, Host header, then the URI's authority. A Host header
// without a port means port 80, even if the URI names another.
UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy) {
    if (proxy) return authority_target(*proxy, "proxy:", 80, std::string(kUseProxyServerSetting));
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
        // Encoded before the headers are added, because Content-Length is the size of the encoded
        // text.
        request.body = form_encode_pairs(*params);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    } else {
        request.method = Method{MethodKind::GET, {}};
    }
    // The caller's URI travels beside the normalised request: doHTTPreq chooses TLS by its scheme
    // and hands it back in the result.
    return {uri, normalize_request(std::move(request), {.close = false, .for_proxy = for_proxy})};
}

ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits) {
    // Only whether a proxy is set matters here; sendPlainHTTP looks the setting up again to find
    // its target.
    const bool tls = !lookup_env(kUseProxyServerSetting) && request.first.scheme == "https:";
    auto result = log_http("doHTTPreq", [&] {
        return tls ? sendTLSHTTP(request.second, {}, limits) : sendPlainHTTP(request.second, {}, limits);
    });
    return to_exchange_result(request.first, std::move(result), "doHTTPreq");
}

ExchangeResult doHTTPSreq(const UriRequest& request) {
    auto result = log_http("doHTTPSreq", [&] { return sendTLSHTTP(request.second); });
    return to_exchange_result(request.first, std::move(result), "doHTTPSreq");
}

HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_plain_to(plain_target(request, lookup_env(kUseProxyServerSetting)), request, timeouts, limits);
}

HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_tls(request, true, timeouts, limits);
}

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
    // The function returns plain lines and has no result to carry a failure, so an oversized head
    // is raised as HttpFailureError with place and size.
    try {
        return read_head_lines(conn, kMaxResponseHeadBytes);
    } catch (const LimitExceeded&) {
        throw HttpFailureError(HttpFailure::parse(
            "readHeadLines", "Response head larger than " + std::to_string(kMaxResponseHeadBytes) + " bytes"));
    }
}

HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request) {
    // The limits stay at the defaults of SwitchOptions, whereas send_tls fills in its own.
    SwitchOptions options;
    options.warn_without_length = true;
    return switch_response(conn, allow_retry, body_sent, std::move(head), request, options);
}

// ---------------------------------------------------------------------------------------------
// Upstream request channels

ConnChanReply serve_conn_item(const ConnChanItem& item, const ExchangeTimeouts& timeouts) {
    try {
        // Read once for both the choice of TLS and the target, so a change of the setting during
        // an item cannot mix the two.
        const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
        Request request = normalize_request(item.request, {.close = true, .for_proxy = true});
        // Without a proxy an https page goes over TLS: plain HTTP would carry the session cookie in clear.
        // The end of the stream, which the TLS reader raises, is reported as on the plain path.
        HttpResult<Response> result = [&]() -> HttpResult<Response> {
            if (proxy || item.uri.scheme != "https:")
                return send_plain_to(plain_target(request, proxy), request, timeouts);
            try {
                return send_tls(request, false, timeouts);
            } catch (const HttpFailureError& e) {
                return e.failure();
            }
        }();
        // Caught again at the end of this function, so message failures reach the requester the
        // same way as exceptions from connect or TLS.
        if (!result.ok()) throw NetworkError("duzaVOZU error: [" + result.failure().text + "]");
        return ConnChanResult{item.uri, std::move(result.value())};
    } catch (...) {
        // Whatever went wrong, the requester gets it: no reply slot is ever left empty.
        return ConnChanReply(std::current_exception());
    }
}

ConnChan new_conn_channel() {
    // The handler uses item.reply without a check, so each item must bring a slot. serve_conn_item
    // returns failures as replies, so fill is reached for those as well.
    return std::make_shared<ServedQueue<ConnChanItem>>(
        "HTTPlow:slowconnchan", [](ConnChanItem& item) { item.reply->fill(serve_conn_item(item)); });
}

}  // namespace grumvale
