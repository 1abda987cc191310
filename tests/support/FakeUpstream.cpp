/*
 * Runs a scripted HTTP or TLS server inside the test process. One thread accepts connections and
 * starts a thread for each, which reads a request, records it, runs the handler and writes the
 * reply piece by piece until the reply's end says to stop. Replies are byte strings built
 * beforehand and sent without any check against HTTP, so malformed ones go out as written. One
 * mutex guards the handler, the recorded requests, the counters and the connection list, and a
 * condition variable wakes both callers waiting for replies and paused replies. Shutdown must stop
 * and join the acceptor before it ends and joins the connection threads.
 */
#include "support/FakeUpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace grumvale::test {

namespace {

// A test process ends through exit(), which would tear down OpenSSL's process-wide state while a
// pooled thread may still be in a handshake (a connection made ahead for the last exchange of the
// test). The proxy itself ends with _exit and never tears it down either.
[[maybe_unused]] const bool kOpenSslKeptUntilTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Tested before each read while the head is incomplete, so the buffer can pass this limit by up to
// one read.
constexpr std::size_t kMaxHead = 1024 * 1024;
// A longer announced body ends the connection with no reply, and the request is not recorded.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr int kIdleSeconds = 10;  // a connection that sends nothing for this long is dropped

// The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7f may be.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Leaves out the blank line that ends a head, so callers add it. An empty list gives an empty
// string, which lets chunked() use this for trailers too.
std::string header_block(const HeaderList& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

// Lower-case digits with no prefix, as a chunk size line needs: 26 gives "1a".
std::string hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later call
// on the thread does not pick up a stale one. With an empty queue the text stays "unknown".
[[noreturn]] void openssl_failure(const std::string& what) {
    char buf[256] = "unknown";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(what + ": " + buf);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) openssl_failure("certificate extension " + value);
    // The certificate takes its own copy, so the extension is freed here. The -1 appends it after
    // those already present.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for the key, signed by the issuer (itself when there is none).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       bool authority, const std::string& alt_names) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits eight DER bytes; a set bit would need a leading zero
    // byte to stay positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago to a week ahead, which tolerates a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, which together with signing by its own key
    // makes it self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension code reads keys and names from these two certificates. "hash" below needs the
    // subject's public key, so that must be set already, and "keyid:always" copies the issuer's
    // key identifier, which the authority got when it was made here.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    add_extension(cert, &ctx, NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage,
                  authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (issuer) add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!authority) {
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        if (!alt_names.empty()) add_extension(cert, &ctx, NID_subject_alt_name, alt_names);
    }
    // The signature covers every field and extension, so nothing may be changed after this.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) openssl_failure("signing a test certificate");
    return cert;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests and replies

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    // When a name is repeated only the first value is found; the later ones are still in the list,
    // in the order sent.
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

std::string status_line(int code) {
    // Stands for codes not listed below: 418 gives "HTTP/1.1 418 Status".
    const char* reason = "Status";
    switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 417: reason = "Expectation Failed"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
    }
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
}

Reply Reply::raw(std::string bytes, End end) {
    Reply reply;
    // One piece without a pause, which slowly() can split up later.
    reply.pieces.push_back({std::move(bytes), {}});
    reply.end = end;
    return reply;
}

Reply Reply::with_length(int code, std::string body, HeaderList headers) {
    // The length counts the bytes of the body. The given headers go out unchanged in front of it,
    // and the connection closes afterwards unless the caller changes the end.
    return raw(status_line(code) + header_block(headers) + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
}

Reply Reply::chunked(int code, const std::vector<std::string>& chunks, HeaderList headers, HeaderList trailers,
                     std::string extension) {
    std::string out = status_line(code) + header_block(headers) + "Transfer-Encoding: chunked\r\n\r\n";
    // The extension is placed straight after the size, so it must bring its own semicolon: "hello"
    // with ";x=1" becomes "5;x=1", a line end, "hello" and a line end. An empty chunk has size 0,
    // which a client reads as the end of the body.
    for (const auto& chunk : chunks) out += hex(chunk.size()) + extension + "\r\n" + chunk + "\r\n";
    out += "0\r\n" + header_block(trailers) + "\r\n";
    return raw(std::move(out));
}

Reply Reply::close_delimited(int code, std::string body, HeaderList headers) {
    // Depends on raw() closing by default, since the close is the only mark of the body's end.
    return raw(status_line(code) + header_block(headers) + "\r\n" + body);
}

Reply Reply::no_content() { return raw(status_line(204) + "\r\n"); }

Reply Reply::interim_then(Reply final_reply, int interim_code) {
    // A separate piece at the front, so the final reply keeps its own pauses and end. Applied
    // twice, the interim head added last is sent first.
    final_reply.pieces.insert(final_reply.pieces.begin(), Piece{status_line(interim_code) + "\r\n", {}});
    return final_reply;
}

Reply Reply::redirect(int code, std::string location, const std::vector<std::string>& set_cookies) {
    HeaderList headers{{"Location", std::move(location)}};
    // Each cookie needs its own header, because cookies cannot be joined into one comma-separated
    // value.
    for (const auto& cookie : set_cookies) headers.emplace_back("Set-Cookie", cookie);
    return with_length(code, "moved", std::move(headers));
}

Reply Reply::truncated(std::string body_part, std::size_t claimed_length) {
    return raw(status_line(200) + "Content-Length: " + std::to_string(claimed_length) + "\r\n\r\n" + body_part);
}

Reply Reply::reset_after(std::string bytes) { return raw(std::move(bytes), End::Reset); }

Reply Reply::slowly(std::size_t piece_size, std::chrono::milliseconds pause) const {
    Reply out;
    out.end = end;
    std::string all = bytes();
    // Ten bytes with a piece size of 4 give pieces of 4, 4 and 2, with the pause before the first
    // one as well. Earlier pauses are dropped and the end is kept. piece_size must be above zero,
    // or the loop would not advance.
    for (std::size_t i = 0; i < all.size(); i += piece_size) out.pieces.push_back({all.substr(i, piece_size), pause});
    return out;
}

std::string Reply::bytes() const {
    std::string all;
    for (const auto& piece : pieces) all += piece.bytes;
    return all;
}

// ---------------------------------------------------------------------------------------------
// Test certificate authority

TestCa::TestCa(std::string name) {
    key_ = EVP_EC_gen("P-256");
    if (key_ == nullptr) openssl_failure("test CA key");
    // No issuer and its own key: a self-signed root that may sign other certificates.
    cert_ = make_certificate(key_, name, nullptr, key_, true, "");
    ca_file_ = dir_.path() + "/ca.pem";
    FILE* file = std::fopen(ca_file_.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + ca_file_);
    PEM_write_X509(file, cert_);
    std::fclose(file);
}

TestCa::~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::shared_ptr<SSL_CTX> TestCa::server_context(const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) const {
    std::string alt;
    for (const auto& dns : dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : ip_addresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) openssl_failure("test server key");
    // Each context gets a new key and certificate. The common name is the first DNS name, or
    // "server" when there is none.
    X509* cert = make_certificate(key, dns_names.empty() ? "server" : dns_names.front(), cert_, key_, false, alt);
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The context takes its own references to both, so the local ones are released below on
    // success and failure alike, before any throw.
    bool ok = ctx && SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) openssl_failure("test server context");
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// Refusing port

namespace {

// A TCP socket bound to a port of the system's choice on 127.0.0.1, and that port; -1 on failure.
// SO_REUSEADDR is set first when asked (a listener's port can then be bound again at once).
int bind_loopback(bool reuse_address, int& port) {
    // Close-on-exec keeps programs started by a test from inheriting the socket and holding the
    // port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (reuse_address) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // The port stays zero, which asks the system to choose one; getsockname then writes the choice
    // back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

RefusingPort::RefusingPort() {
    fd_ = bind_loopback(false, port_);
    if (fd_ < 0) throw std::runtime_error("refusing port: cannot bind on 127.0.0.1");
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// The temporary lives until the port has been read and closes its socket before the caller gets
// the number.
int free_loopback_port() { return RefusingPort().port(); }

// ---------------------------------------------------------------------------------------------
// Server

struct FakeUpstream::Conn {
    // Closed only by the serving thread. Other threads must check fd_open under the mutex before
    // using it, because the system may give a closed descriptor's number to a new connection.
    int fd = -1;
    bool fd_open = true;  // guarded by the server's mutex
    std::size_t id = 0;
    SSL* ssl = nullptr;
    std::string server_name;
    bool resumed = false;
    std::chrono::steady_clock::time_point accepted_at;
    bool got_request = false;  // guarded by the server's mutex
    // Bytes received but not yet used. What follows one request stays here as the start of the
    // next.
    std::string input;
    // Set as the serving thread's last step, so joining a thread marked done takes next to no
    // time.
    std::atomic<bool> done{false};
    std::thread thread;

    // A close by the peer, an error and a time-out all give -1, since each of them ends the
    // connection in the same way.
    ssize_t read_some(char* buf, std::size_t n) {
        if (ssl != nullptr) {
            int got = SSL_read(ssl, buf, static_cast<int>(n));
            return got > 0 ? got : -1;
        }
        ssize_t got;
        do {
            got = ::recv(fd, buf, n, 0);
        } while (got < 0 && errno == EINTR);
        return got > 0 ? got : -1;
    }

    bool write_all(std::string_view bytes) {
        // SSL_write must not be called with zero bytes, and a piece may well be empty.
        if (bytes.empty()) return true;
        // No loop is needed here: with partial writes off, OpenSSL's default, SSL_write on a
        // blocking socket succeeds only once everything is written. send() below may take just a
        // part.
        if (ssl != nullptr) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Fills the input until it holds n bytes; false when the peer stops first.
    bool fill(std::size_t n) {
        char buf[16384];
        // May read past n, and the surplus stays in the input. When enough is already there the
        // socket is not touched.
        while (input.size() < n) {
            ssize_t got = read_some(buf, sizeof buf);
            if (got <= 0) return false;
            input.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    // One request off the wire; nothing when the peer closes or sends something too large.
    std::optional<ReceivedRequest> read_request() {
        std::size_t end;
        char buf[16384];
        // Searches before reading, so a request that arrived together with the previous one is
        // found at once instead of blocking on a silent socket.
        while ((end = input.find("\r\n\r\n")) == std::string::npos) {
            if (input.size() > kMaxHead) return std::nullopt;
            ssize_t got = read_some(buf, sizeof buf);
            if (got <= 0) return std::nullopt;
            input.append(buf, static_cast<std::size_t>(got));
        }
        ReceivedRequest request;
        // The time the head was complete; the body may still be on its way.
        request.received_at = std::chrono::steady_clock::now();
        // Keeps the line end of the last header, so every line in the head ends with one and the
        // searches below succeed. For "GET / HTTP/1.1" and "A: b", the blank line is found at 20,
        // the head takes 22 bytes and 24 are removed from the input.
        std::string head = input.substr(0, end + 2);
        input.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        request.request_line = head.substr(0, line_end);
        std::size_t sp1 = request.request_line.find(' ');
        // The target is what lies between the first and last space, so spaces inside it survive.
        // With a single space it is the rest of the line; with none, method and target stay empty.
        std::size_t sp2 = request.request_line.rfind(' ');
        if (sp1 != std::string::npos) {
            request.method = request.request_line.substr(0, sp1);
            request.target = request.request_line.substr(sp1 + 1, sp2 > sp1 ? sp2 - sp1 - 1 : std::string::npos);
        }
        for (std::size_t pos = line_end + 2; pos < head.size();) {
            std::size_t next = head.find("\r\n", pos);
            std::string line = head.substr(pos, next - pos);
            pos = next + 2;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Blanks before the value are dropped, those after it are kept, and a value of blanks
            // alone becomes empty.
            std::size_t value = line.find_first_not_of(" \t", colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         value == std::string::npos ? std::string() : line.substr(value));
        }
        if (auto length = request.header("Content-Length")) {
            // Text that is not a number counts as 0 and gives an empty body. The limit is checked
            // before fill(), so an oversized body is never buffered.
            std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
            if (n > kMaxBody || !fill(n)) return std::nullopt;
            request.body = input.substr(0, n);
            input.erase(0, n);
        }
        request.tls = ssl != nullptr;
        request.server_name = server_name;
        request.connection = id;
        request.connected_at = accepted_at;
        request.resumed = resumed;
        return request;
    }
};

FakeUpstream::FakeUpstream() : FakeUpstream([](const ReceivedRequest&) { return Reply::with_length(200, "ok"); }) {}

FakeUpstream::FakeUpstream(Handler handler) : FakeUpstream(std::move(handler), Options{}) {}

FakeUpstream::FakeUpstream(Handler handler, Options options) : handler_(std::move(handler)) {
    // A client that goes away mid-reply must fail that write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Done before any socket is opened, as it may throw. The authority itself is not kept, so a
    // test that needs its ca_file() must hold it.
    if (options.tls_ca) ssl_ctx_ = options.tls_ca->server_context(options.dns_names, options.ip_addresses);
    listen_fd_ = bind_loopback(true, port_);
    if (listen_fd_ < 0 || ::listen(listen_fd_, 128) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("fake upstream: cannot listen on 127.0.0.1");
    }
    // Started last: if the constructor threw with this thread running, destroying the joinable
    // thread would end the process.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // From here on no connection can be added, so the loop below reaches all of them.
    acceptor_.join();
    ::close(listen_fd_);
    {
        // The flag was set without the mutex. Taking it before notifying means a pause() that has
        // just checked the flag is already waiting and cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
        for (auto& conn : conns_)
            if (conn->fd_open) ::shutdown(conn->fd, SHUT_RDWR);
    }
    // Called without the mutex, which the serving threads need in order to finish. A handler still
    // running holds up the destructor until it returns.
    reap(true);
}

void FakeUpstream::set_handler(Handler handler) {
    // Applies from the next request read; a handler already running is a copy and carries on.
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string FakeUpstream::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeUpstream::url(std::string_view path) const {
    // A host name rather than the address, because TLS clients send no SNI for an IP address.
    if (tls()) return "https://localhost:" + std::to_string(port_) + std::string(path);
    return "http://" + authority() + std::string(path);
}

std::vector<ReceivedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(mutex_);
    // A request whose reply is still under way is included, with replied_at not yet set.
    return requests_;
}

std::size_t FakeUpstream::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t FakeUpstream::close_idle_connections() {
    std::lock_guard lock(mutex_);
    std::size_t closed = 0;
    for (auto& conn : conns_) {
        // got_request is set only after a whole request was read, so a connection with a half-sent
        // one still counts as idle. Its own thread closes the descriptor and updates
        // unused_closed_, which may therefore lag behind the number returned.
        if (!conn->fd_open || conn->got_request) continue;
        ::shutdown(conn->fd, SHUT_RDWR);
        ++closed;
    }
    return closed;
}

std::size_t FakeUpstream::unused_connections_closed() const {
    std::lock_guard lock(mutex_);
    return unused_closed_;
}

bool FakeUpstream::wait_for_replies(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts from the server's start, not from this call, and includes replies cut short by a
    // failed write.
    return changed_.wait_for(lock, timeout, [&] { return replied_ >= n; });
}

bool FakeUpstream::pause(std::chrono::milliseconds t) {
    std::unique_lock lock(mutex_);
    // True when the full time passed, false when the server is stopping and the reply should be
    // given up.
    return !changed_.wait_for(lock, t, [&] { return stopping_.load(); });
}

void FakeUpstream::reap(bool all) {
    // Connections are moved out under the mutex and joined after its release, since a serving
    // thread takes the same mutex on its way out. They are destroyed only after the join.
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& conn : finished) conn->thread.join();
}

void FakeUpstream::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that left before being accepted is no reason to
            // stop; other errors end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Clears finished threads at each new connection, so they do not pile up over a long test.
        reap(false);
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->accepted_at = std::chrono::steady_clock::now();
        // Stays valid after the move below, because the list owns the object by pointer, and it is
        // removed only once done or after this loop has ended.
        Conn* raw = conn.get();
        {
            std::lock_guard lock(mutex_);
            conn->id = accepted_++;
            conns_.push_back(std::move(conn));
        }
        raw->thread = std::thread([this, raw] { serve(*raw); });
    }
}

void FakeUpstream::serve(Conn& conn) {
    // The time-outs are set before the handshake, so a client that connects and stays silent
    // cannot hold the thread there either.
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    bool ok = true;
    if (ssl_ctx_) {
        conn.ssl = SSL_new(ssl_ctx_.get());
        SSL_set_fd(conn.ssl, conn.fd);
        // A failed handshake skips the request loop, and the connection is counted as unused.
        ok = SSL_accept(conn.ssl) == 1;
        if (ok) {
            const char* name = SSL_get_servername(conn.ssl, TLSEXT_NAMETYPE_host_name);
            if (name != nullptr) conn.server_name = name;
            conn.resumed = SSL_session_reused(conn.ssl) == 1;
        }
        ERR_clear_error();
    }
    Reply::End end = Reply::End::Close;
    while (ok && !stopping_) {
        std::optional<ReceivedRequest> request = conn.read_request();
        if (!request) break;
        // A position, not a reference: other connections add to the list meanwhile and may move
        // its elements.
        std::size_t index;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            index = requests_.size();
            // Recorded before the handler runs, so the handler finds the current request in
            // requests().
            requests_.push_back(*request);
            // Copied so that it runs without the mutex; it can then call set_handler() or
            // requests() without a deadlock and does not hold up other connections.
            handler = handler_;
            conn.got_request = true;
        }
        Reply reply = handler(*request);
        // Taken before the last bytes go out: a request that the client sends only after it has read
        // the whole reply is then received later, however the threads are scheduled.
        auto replied_at = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            const auto& piece = reply.pieces[i];
            if (piece.pause.count() > 0 && !pause(piece.pause)) {
                ok = false;
                break;
            }
            // Overwritten for each piece, so the value left is the moment before the last one. The
            // earlier value serves a reply without pieces.
            replied_at = std::chrono::steady_clock::now();
            if (!conn.write_all(piece.bytes)) {
                ok = false;
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Reached after a failed or abandoned reply too, so waiters are not left hanging.
            requests_[index].replied_at = replied_at;
            ++replied_;
        }
        changed_.notify_all();
        end = reply.end;
        if (end != Reply::End::KeepOpen) break;
    }
    if (end == Reply::End::Reset) {
        // Lingering on with zero seconds makes close() drop unsent data and send a reset instead
        // of an orderly end.
        linger abort{1, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else if (conn.ssl != nullptr && ok) {
        // Sends the close-notify without waiting for the peer's. Skipped after a failure, as
        // OpenSSL forbids it once the connection has had a fatal error.
        SSL_shutdown(conn.ssl);
    }
    // Leaves the descriptor open, since SSL_set_fd does not hand over ownership; it is closed
    // below.
    if (conn.ssl != nullptr) SSL_free(conn.ssl);
    ERR_clear_error();
    {
        // The close and the flag change under one lock, so no other thread can shut down a
        // descriptor number that has been reused.
        std::lock_guard lock(mutex_);
        if (end != Reply::End::Reset) ::shutdown(conn.fd, SHUT_WR);
        ::close(conn.fd);
        conn.fd_open = false;
        if (!conn.got_request) ++unused_closed_;
    }
    // Must stay last, as reap() may take this connection off the list as soon as it is set.
    conn.done = true;
}

}  // namespace grumvale::test
