#pragma once
// The HTTP/1.1 message layer: request and response records, standard header names, the connection
// operations every reader is written against, the head readers and parsers, the chunked decoder, the
// request normaliser, status classification and the plain client exchange.
//
// Bytes are std::string throughout, one character per byte. Nothing a peer sends may make a reader
// allocate or wait past the bounds below; every such case is an ordinary failure of that message.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Uri.h"
#include "base/Context.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Bounds: every limit of the HTTP layer lives here.

inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;             // browser request head
inline constexpr std::size_t kMaxRequestBodyBytes = 256 * 1024;            // browser form: the game's are a few KiB
inline constexpr std::size_t kMaxFormFields = 10000;                       // form fields of a browser body or query
inline constexpr std::chrono::seconds kBrowserRequestTimeout{30};          // a whole browser request, head and body
inline constexpr std::chrono::seconds kBrowserIdleTimeout{30};             // browser sends or takes nothing
inline constexpr std::chrono::seconds kUpstreamConnectTimeout{30};         // every upstream connect
inline constexpr std::chrono::seconds kUpstreamReadTimeout{120};           // every upstream read
inline constexpr std::chrono::seconds kUpstreamExchangeTimeout{180};       // a whole upstream exchange
inline constexpr std::size_t kMaxResponseHeadBytes = 256 * 1024;           // upstream head, and trailers
inline constexpr std::size_t kMaxResponseBodyBytes = 256 * 1024 * 1024;    // upstream body
inline constexpr int kMaxInterimResponses = 16;                            // 1xx heads before the answer

// The head bound covers everything read while reading a head (skipped empty lines too) and, again,
// the trailers of a chunked body. The body bound covers the decoded body and, separately, the framing
// of a chunked body (size lines and line ends).
struct ReadLimits {
    std::size_t head;
    std::size_t body;
};
inline constexpr ReadLimits kBrowserRequestLimits{kMaxRequestHeadBytes, kMaxRequestBodyBytes};
inline constexpr ReadLimits kUpstreamResponseLimits{kMaxResponseHeadBytes, kMaxResponseBodyBytes};

// The moment by which a whole read or exchange must be done; `what` and `span` name it in the
// time-out's text ("request not complete within 30 s").
struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds span;
    const char* what;

    static Deadline after(std::chrono::milliseconds span, const char* what);
    bool passed() const { return std::chrono::steady_clock::now() >= at; }
    std::string text() const;
};

// The time limits of one upstream exchange: the connect, each wait for the server, and the whole
// exchange from the connect to the last byte of the body. An exchange made for a larger piece of
// work (a browser's page) also ends by that work's own deadline, when it is given.
struct ExchangeTimeouts {
    std::chrono::milliseconds connect = kUpstreamConnectTimeout;
    std::chrono::milliseconds wait = kUpstreamReadTimeout;
    std::chrono::milliseconds whole = kUpstreamExchangeTimeout;
    std::optional<Deadline> within;

    // The deadline of an exchange that starts now: the whole bound from now, or `within` when that
    // comes first.
    Deadline deadline() const;
};

// ---------------------------------------------------------------------------------------------
// Records

enum class MethodKind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };

struct Method {
    MethodKind kind = MethodKind::GET;
    std::string custom;  // the word as received, for Custom only

    // Looks the word up case-sensitively; any other word ("get" too) is a custom method.
    static Method from_word(std::string_view word);
    std::string text() const;
    bool operator==(const Method&) const = default;
};

struct Request {
    Uri uri;
    Method method;
    HeaderList headers;
    std::string body;
};

struct RequestHead {
    Method method;
    Uri uri;
    HeaderList headers;
};

struct ResponseHead {
    int code = 0;
    std::string reason;
    HeaderList headers;
};

struct Response {
    int code = 200;  // three digits
    std::string reason;
    HeaderList headers;
    std::string body;
};

// The standard spelling of a header name that HTTP/1.1 knows ("content-length" gives "Content-Length");
// any other name comes back unchanged.
std::string standard_header_name(std::string_view name);
// The value of the first header of that name, compared without regard to case: the one header lookup.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Failures of the message layer

struct HttpFailure {
    enum class Kind {
        Closed,  // the peer closed the connection before a whole message arrived
        Parse,   // a malformed or oversized message; text is "<location> <detail>"
        Stream,  // any other failure of the stream (time-out, reset) where failures are values
    };
    Kind kind = Kind::Closed;
    std::string text;
    bool body_too_large = false;  // a Parse failure of a body (or its chunked framing) past its bound

    static HttpFailure closed();
    static HttpFailure parse(std::string_view location, std::string_view detail);
    // A Parse failure with body_too_large set.
    static HttpFailure parse_too_large(std::string_view location, std::string_view detail);
    static HttpFailure stream(std::string text);
    bool operator==(const HttpFailure&) const = default;
};

// An HttpFailure on its way up through a reader; the layer's entry points turn it into a value.
class HttpFailureError : public std::runtime_error {
public:
    explicit HttpFailureError(HttpFailure failure);
    const HttpFailure& failure() const { return failure_; }

private:
    HttpFailure failure_;
};

// A line or a stream that ran past the limit its reader gave; readers turn it into their own failure.
class LimitExceeded : public std::runtime_error {
public:
    LimitExceeded() : std::runtime_error("limit exceeded") {}
};

// A peer that sent or took nothing for as long as the connection's time-out allows, or a deadline
// that passed.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A time-out's length in its text form: "30 s", or "50 ms" when not in whole seconds.
std::string describe_duration(std::chrono::milliseconds t);

// A message-layer failure or a value.
template <typename T>
class HttpResult {
public:
    HttpResult(T value) : state_(std::move(value)) {}              // NOLINT(google-explicit-constructor)
    HttpResult(HttpFailure failure) : state_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const HttpFailure& failure() const { return std::get<HttpFailure>(state_); }

private:
    std::variant<T, HttpFailure> state_;
};

// ---------------------------------------------------------------------------------------------
// Connections

// The operations every reader and writer of this layer works through. Text crosses them one character
// per byte. Operations that read fail with HttpFailureError (closed) at the end of the stream, and pass
// on the transport's own errors.
class ConnFunctionsBundle {
public:
    virtual ~ConnFunctionsBundle() = default;
    // Exactly n bytes.
    virtual std::string connGetBlock(std::size_t n) = 0;
    // The bytes up to and including the next line feed (a carriage return before it stays part of the
    // line). LimitExceeded when more than max_bytes pass without a line feed.
    virtual std::string connGetLine(std::size_t max_bytes) = 0;
    // Queues the text for sending; nothing is sent.
    virtual void connPut(std::string_view text) = 0;
    // Sends everything queued, in order, in one send of the transport.
    virtual void connFlush() = 0;
    // Sends everything queued and then the parts, in one send of the transport. A connection over a
    // transport sends the parts where they are, without copying them (a page body is large).
    virtual void connSend(std::span<const std::string_view> parts) {
        for (std::string_view part : parts) connPut(part);
        connFlush();
    }
    // Everything until the peer closes. LimitExceeded past max_bytes.
    virtual std::string connGetContents(std::size_t max_bytes) = 0;
    // Closes the connection and its socket. Never fails.
    virtual void connClose() = 0;
    // From now on every wait of this connection ends at the deadline (TimeoutError); none: no deadline.
    virtual void connSetDeadline(std::optional<Deadline> deadline) = 0;
};

// The bytes under a connection: a socket, a TLS session, or memory in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // Receives the next bytes into buf (at least 1), or returns 0 at the end of the stream.
    virtual std::size_t receive(char* buf, std::size_t capacity) = 0;
    // Sends all the bytes.
    virtual void send(std::string_view bytes) = 0;
    // Sends all the bytes of the parts, in order, as one send; the default joins them first.
    virtual void send_parts(std::span<const std::string_view> parts);
    virtual void close() noexcept = 0;
    // Every later receive and send fails with TimeoutError once the deadline has passed. Transports
    // that never wait (memory) ignore it.
    virtual void set_deadline(std::optional<Deadline>) {}
    // For a connection made ahead of its exchange and not used yet: whether it is still open and the
    // peer has sent nothing (a server that gave up on it closes it). Never waits. Transports that
    // cannot tell say yes.
    virtual bool open_and_quiet() noexcept { return true; }
};

// The connection operations over a transport, for one thread at a time. Received bytes wait in one
// buffer with a read index:
//
//     input_:  | handed out | pending                       |
//              0            read_pos_                       input_.size()
//
// A read operation scans the pending bytes, receiving more at the end of the buffer until it has what
// it wants, and only then moves the read index past what it hands out. A failed read (the end of the
// stream, a limit, a transport error) leaves the index where it was: it consumes nothing, and what it
// received stays pending for the next operation. Handed-out bytes are dropped between operations.
class BufferedConnection : public ConnFunctionsBundle {
public:
    explicit BufferedConnection(std::unique_ptr<Transport> transport);
    ~BufferedConnection() override;

    std::string connGetBlock(std::size_t n) override;
    std::string connGetLine(std::size_t max_bytes) override;
    void connPut(std::string_view text) override;
    void connFlush() override;
    void connSend(std::span<const std::string_view> parts) override;
    std::string connGetContents(std::size_t max_bytes) override;
    void connClose() override;
    void connSetDeadline(std::optional<Deadline> deadline) override;

    Transport& transport() { return *transport_; }

private:
    template <typename Scan>
    std::string read_frame(Scan&& scan, bool end_completes, std::size_t expected = 0);
    bool receive_more();
    std::string hand_out(std::size_t n);

    std::unique_ptr<Transport> transport_;
    std::vector<std::string> pending_output_;
    std::string input_;
    std::size_t read_pos_ = 0;
    std::unique_ptr<char[]> scratch_;  // one receive's worth, appended to input_; made on first use
};

// The stream of one accepted browser connection.
using BrowserConnection = ConnFunctionsBundle;

// ---------------------------------------------------------------------------------------------
// Heads and headers

// A request head from the stream: empty lines before the request line are skipped, then lines are
// collected up to and including the first empty line, or up to the end of the stream (a last line
// without its line end included). Lines keep their line ends. Every byte read counts against max_bytes
// (LimitExceeded past it).
std::vector<std::string> read_request_head_lines(ConnFunctionsBundle& conn, std::size_t max_bytes);
// Lines up to and including one that is exactly CR LF or a single character; LimitExceeded past
// max_bytes; HttpFailureError (closed) when the stream ends first.
std::vector<std::string> read_head_lines(ConnFunctionsBundle& conn, std::size_t max_bytes);

// Header lines (line ends allowed, parsing stops at an empty line) to headers with their names in
// standard spelling. A line that begins with a blank continues the previous value (obs-fold). Fails,
// at "parseHeaders", on a line without a colon, a name that is not a token, or a CR or NUL in a value.
HttpResult<HeaderList> parse_headers(std::span<const std::string> lines);
// Status line and header lines of a response; no lines is the closed failure.
HttpResult<ResponseHead> parse_response_head(std::span<const std::string> lines);
// Reads and parses one response head; a head past the limit is a parse failure.
HttpResult<ResponseHead> read_response_head(ConnFunctionsBundle& conn, std::size_t max_bytes);

// The line without its line end (one LF, and one CR before it).
std::string_view strip_line_end(std::string_view line);
// At most the first 200 bytes of the text, quoted with escapes: for failure texts that echo input.
std::string excerpt(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Bodies

struct ChunkedBody {
    std::string body;
    std::vector<std::string> trailer_lines;  // as read, the closing empty line included
};

// Reads a chunked body: each size line starts with the chunk size in hexadecimal (what follows the
// digits, an extension or the line end, is ignored; a line that starts with no digit counts as 0); a
// chunk is followed by one line that is dropped; after the last chunk come trailer lines up to an empty
// line. A size past the body bound, or framing or trailers past theirs, fails at the location.
ChunkedBody read_chunked_body(ConnFunctionsBundle& conn, const ReadLimits& limits, std::string_view location);
// The size a chunk-size line gives: its leading hexadecimal digits (none: 0; extensions and the line end
// are ignored). Nothing when it would pass `room`, the body bytes still allowed.
std::optional<std::size_t> chunk_size(std::string_view line, std::size_t room);

// ---------------------------------------------------------------------------------------------
// Requests and responses on the wire

struct NormalizeOptions {
    bool close = false;      // "Connection: close" replaces any Connection header
    bool for_proxy = false;  // keep the absolute URI in the request line (else path and query only)
};

// Adds "Host" from the URI's authority when the request has none (at the end), applies the options,
// drops the URI's fragment and gives an absolute URI with an empty path the path "/".
Request normalize_request(Request request, const NormalizeOptions& options);

// "METHOD target HTTP/1.1" CR LF, each header as name ": " value CR LF, then CR LF.
std::string render_request_head(const Request& request);
// "HTTP/1.1 ddd reason" CR LF, each header as name ": " value CR LF, then CR LF.
std::string render_response_head(const Response& response);

enum class ResponseKind { Continue, Retry, Done, Invalid, BodyFollows };
// Any 1xx but 101 continues; 101, 204, 205, 304 and 305 are done; 417 asks for a retry; any other 2xx
// to 5xx has a body, except in answer to HEAD; anything else is invalid.
ResponseKind classify_status(int code, const Method& method);

struct SwitchOptions {
    ReadLimits limits = kUpstreamResponseLimits;
    bool warn_without_length = false;  // print "WARNING! No content-length header!" before a read to close
    std::string_view location = "switchResponse";
};

// Reads what follows a response head: interim answers (sending the body once if it was not sent yet),
// one re-send after a 417, then the body by chunked coding, Content-Length or connection close.
// Parse failures come back as values; the end of the stream and transport errors are raised.
HttpResult<Response> switch_response(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                     HttpResult<ResponseHead> head, const Request& request,
                                     const SwitchOptions& options = {});

// The client exchange on a connection: writes head and body in one send and reads the whole response.
// The closed and parse failures come back as values; transport errors (reset, time-out) are raised.
HttpResult<Response> http_exchange(ConnFunctionsBundle& conn, const Request& request,
                                   const ReadLimits& limits = kUpstreamResponseLimits);

}  // namespace grumvale
