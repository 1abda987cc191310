/*
 * Implements a client-side HTTP/1.1 exchange together with the head and body readers it rests on.
 * Received bytes go from the Transport into one buffer in BufferedConnection, leave it as lines or
 * blocks, and are parsed into heads and bodies. All readers share that buffer and its read index,
 * so they must run in wire order: head, body, then trailers. Running past a bound is raised as
 * LimitExceeded near the buffer; the response readers turn it into a failure that says which part
 * was too large, while the request head reader lets it through. http_exchange ties the pieces
 * together: render and send the request, read one head, then let switch_response decide what
 * follows it.
 */
#include "http/Message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "base/Console.h"
#include "base/NoDestructor.h"
#include "base/Show.h"
#include "base/Text.h"
#include "base/Util.h"

namespace grumvale {

namespace {

// Also the point at which hand_out stops copying a result and gives away the buffer itself.
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;
// Memory set aside up front for a body of announced length; the rest grows as bytes arrive, so a
// length that is announced but never sent costs nothing.
constexpr std::size_t kMaxBodyReserve = 1024 * 1024;

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The result is a view into the caller's text, so it is valid no longer than that text.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters, the only ones a header name may have.
bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr also finds the terminating NUL of its list, so a zero byte would count as a token
    // character without the second test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Lines arrive with their line ends still on, so an empty line is a bare line end and not an empty
// string.
bool is_empty_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// The header names of HTTP/1.1 and the cookie headers, keyed by their lower-case form.
const std::unordered_map<std::string, std::string>& standard_names() {
    // The map is built by the lambda on the first call and shared by all later ones; the language
    // makes that first initialisation safe between threads.
    static const NoDestructor<std::unordered_map<std::string, std::string>> names([] {
        static const char* const spelled[] = {
            "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Age",
            "Allow", "Authorization", "Cache-Control", "Connection", "Content-Base", "Content-Encoding",
            "Content-Language", "Content-Length", "Content-Location", "Content-MD5", "Content-Range",
            "Content-Transfer-Encoding", "Content-Type", "Cookie", "Date", "ETag", "Expect", "Expires",
            "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range",
            "If-Unmodified-Since", "Last-Modified", "Location", "Max-Forwards", "Pragma",
            "Proxy-Authenticate", "Proxy-Authorization", "Range", "Referer", "Retry-After", "Server",
            "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "User-Agent", "Vary", "Via",
            "Warning", "WWW-Authenticate",
        };
        std::unordered_map<std::string, std::string> m;
        for (const char* name : spelled) m.emplace(lowered(name), name);
        return m;
    }());
    return *names;
}

HttpFailureError parse_error(std::string_view location, std::string_view detail) {
    return HttpFailureError(HttpFailure::parse(location, detail));
}

HttpFailureError too_large_error(std::string_view location, std::string_view detail) {
    return HttpFailureError(HttpFailure::parse_too_large(location, detail));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

Method Method::from_word(std::string_view word) {
    static const std::array<std::pair<const char*, MethodKind>, 8> table = {{
        {"HEAD", MethodKind::HEAD},
        {"PUT", MethodKind::PUT},
        {"GET", MethodKind::GET},
        {"POST", MethodKind::POST},
        {"DELETE", MethodKind::DELETE},
        {"OPTIONS", MethodKind::OPTIONS},
        {"TRACE", MethodKind::TRACE},
        {"CONNECT", MethodKind::CONNECT},
    }};
    // The comparison is exact, and a word that matches nothing is kept as it came, so text() gives
    // back the same word that went in.
    for (const auto& [name, kind] : table)
        if (word == name) return Method{kind, {}};
    return Method{MethodKind::Custom, std::string(word)};
}

std::string Method::text() const {
    switch (kind) {
    case MethodKind::HEAD: return "HEAD";
    case MethodKind::PUT: return "PUT";
    case MethodKind::GET: return "GET";
    case MethodKind::POST: return "POST";
    case MethodKind::DELETE: return "DELETE";
    case MethodKind::OPTIONS: return "OPTIONS";
    case MethodKind::TRACE: return "TRACE";
    case MethodKind::CONNECT: return "CONNECT";
    case MethodKind::Custom: return custom;
    }
    // Reached only if kind holds a value outside the enumeration; it gives every path a return
    // value.
    return custom;
}

std::string standard_header_name(std::string_view name) {
    const auto& names = standard_names();
    auto it = names.find(lowered(name));
    // An unknown name keeps the spelling it came with, not the lower-case form used for the
    // lookup.
    return it == names.end() ? std::string(name) : it->second;
}

// The pointer leads into the caller's list, so it must not be used after that list is changed or
// destroyed. Null means no such header; with duplicates the first one wins.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Failures

HttpFailure HttpFailure::closed() { return {Kind::Closed, "Connection closed"}; }

HttpFailure HttpFailure::parse(std::string_view location, std::string_view detail) {
    std::string text(location);
    text += ' ';
    text += detail;
    return {Kind::Parse, std::move(text)};
}

HttpFailure HttpFailure::parse_too_large(std::string_view location, std::string_view detail) {
    // Built through parse so that both failures have the same text form; the flag alone lets a
    // caller tell an oversized body from a malformed message.
    HttpFailure failure = parse(location, detail);
    failure.body_too_large = true;
    return failure;
}

HttpFailure HttpFailure::stream(std::string text) { return {Kind::Stream, std::move(text)}; }

// The base class is initialised before the member, so the text is copied into runtime_error before
// the failure is moved away.
HttpFailureError::HttpFailureError(HttpFailure failure)
    : std::runtime_error(failure.text), failure_(std::move(failure)) {}

// 30000 ms gives "30 s", while 1500 ms is not a whole number of seconds and gives "1500 ms".
std::string describe_duration(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

// The steady clock keeps the deadline unaffected by changes to the system time. The pointer `what`
// is stored as it is, so the text behind it must outlive the deadline; a string literal does.
Deadline Deadline::after(std::chrono::milliseconds span, const char* what) {
    return Deadline{std::chrono::steady_clock::now() + span, span, what};
}

std::string Deadline::text() const { return std::string(what) + " not complete within " + describe_duration(span); }

Deadline ExchangeTimeouts::deadline() const {
    Deadline own = Deadline::after(whole, "exchange");
    // The whole Deadline is chosen, not just its time point, so a time-out text names the limit
    // that really applied. With a whole bound of 180 s and a `within` that ends in 20 s, the
    // result is `within` with its own name and span.
    return within && within->at < own.at ? *within : own;
}

// ---------------------------------------------------------------------------------------------
// Connections

void Transport::send_parts(std::span<const std::string_view> parts) {
    std::string all;
    std::size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    // Reserving the total first means the joined text is allocated once, however many parts there
    // are.
    all.reserve(total);
    for (std::string_view part : parts) all += part;
    send(all);
}

BufferedConnection::BufferedConnection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

BufferedConnection::~BufferedConnection() = default;

namespace {

// What a scan answers while the pending bytes do not yet hold what it wants.
constexpr std::size_t kNeedMore = std::string_view::npos;

}  // namespace

// The frame of every read operation. `scan` looks at all pending bytes (the same bytes and more on
// each call) and says how many of them the operation hands out, or kNeedMore; it raises to fail the
// operation. At the end of the stream the operation hands out everything pending when
// `end_completes`, and fails with the closed failure otherwise. `expected` is the number of bytes the
// operation is known to want, to set memory aside for them.
template <typename Scan>
std::string BufferedConnection::read_frame(Scan&& scan, bool end_completes, std::size_t expected) {
    // Handed-out bytes go before an operation, never during one, and only when at least as many bytes
    // were handed out as are still pending: no byte is moved more often than bytes are read.
    if (read_pos_ == input_.size()) {
        // Everything was handed out, so the buffer can be emptied without moving a byte.
        input_.clear();
        read_pos_ = 0;
    } else if (read_pos_ >= input_.size() - read_pos_) {
        // With 10 bytes handed out and 4 pending, the 4 are moved to the front; with 3 handed out
        // and 7 pending, nothing moves yet.
        input_.erase(0, read_pos_);
        read_pos_ = 0;
    }
    // A block announced as 200 MiB reserves 1 MiB here beyond the read index. When the pending
    // bytes already cover the wanted size, nothing is reserved.
    if (expected > input_.size() - read_pos_) input_.reserve(read_pos_ + std::min(expected, kMaxBodyReserve));
    while (true) {
        // The view is made afresh on every turn because receiving appends to input_, which may
        // move its storage.
        std::string_view pending = std::string_view(input_).substr(read_pos_);
        std::size_t n = scan(pending);
        // The scan comes before any receive, so an operation that the pending bytes can already
        // satisfy never waits for the peer.
        if (n != kNeedMore) return hand_out(n);
        if (!receive_more()) {
            // A receive that reports the end appends nothing, so the size taken before it is still
            // the full pending size.
            if (end_completes) return hand_out(pending.size());
            throw HttpFailureError(HttpFailure::closed());
        }
    }
}

bool BufferedConnection::receive_more() {
    // Left uninitialised: each receive writes what is then read, and clearing 64 KiB per connection
    // cost more than a short request's whole exchange.
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kReceiveBufferBytes);
    // Received into scratch_ first, so if the transport throws, input_ is unchanged and the failed
    // operation has consumed nothing.
    std::size_t n = transport_->receive(scratch_.get(), kReceiveBufferBytes);
    if (n == 0) return false;
    input_.append(scratch_.get(), n);
    return true;
}

// The next n pending bytes, past which the read index moves.
std::string BufferedConnection::hand_out(std::size_t n) {
    // Small results are copied and the index moves on, which leaves the pending bytes where they
    // are; read_frame drops the handed-out bytes later.
    if (n < kReceiveBufferBytes) {
        std::string out = input_.substr(read_pos_, n);
        read_pos_ += n;
        return out;
    }
    // A large result (a body) takes the buffer itself rather than a copy: what follows it, at most one
    // receive's worth, stays pending.
    std::string rest = input_.substr(read_pos_ + n);
    // Say read_pos_ is 100, n is 70000 and the buffer holds 70150 bytes. The last 50 were saved in
    // `rest`; the buffer is cut to 70100, loses its first 100 and is returned as the 70000 wanted.
    // `rest` then becomes the new buffer, so the index must go back to 0.
    std::string out = std::move(input_);
    out.resize(read_pos_ + n);
    out.erase(0, read_pos_);
    input_ = std::move(rest);
    read_pos_ = 0;
    return out;
}

std::string BufferedConnection::connGetBlock(std::size_t n) {
    // The size is passed as the expected size too, so memory is set aside early. A request for 0
    // bytes completes at once with an empty string and receives nothing.
    return read_frame([n](std::string_view pending) { return pending.size() >= n ? n : kNeedMore; }, false, n);
}

std::string BufferedConnection::connGetLine(std::size_t max_bytes) {
    std::size_t scanned = 0;  // pending bytes already known to hold no line feed
    return read_frame(
        [&](std::string_view pending) {
            // Starts where the last scan stopped, so a long line that arrives in many small pieces
            // is not searched again from its beginning.
            std::size_t nl = pending.find('\n', scanned);
            // Without a line feed the whole pending text counts as the line so far, so an endless
            // line fails as soon as it passes the limit. The line feed counts too: with max_bytes
            // 10, nine characters and a line feed pass, ten and a line feed do not.
            std::size_t length = nl == std::string_view::npos ? pending.size() : nl + 1;
            if (length > max_bytes) throw LimitExceeded();
            if (nl != std::string_view::npos) return length;
            scanned = pending.size();
            return kNeedMore;
        },
        false);
}

std::string BufferedConnection::connGetContents(std::size_t max_bytes) {
    return read_frame(
        [max_bytes](std::string_view pending) {
            // This scan never reports success; the end of the stream completes the operation.
            // Testing after each receive keeps the excess over the limit to what one receive
            // brought. Exactly max_bytes is still allowed.
            if (pending.size() > max_bytes) throw LimitExceeded();
            return kNeedMore;
        },
        true);
}

// The text is copied into the queue, so the caller may release it before the flush.
void BufferedConnection::connPut(std::string_view text) { pending_output_.emplace_back(text); }

// With no parts and nothing queued, connSend makes no call to the transport.
void BufferedConnection::connFlush() { connSend({}); }

void BufferedConnection::connSend(std::span<const std::string_view> parts) {
    // A single part with nothing queued before it goes straight out, without building a list of
    // views.
    if (pending_output_.empty() && parts.size() == 1) {
        transport_->send(parts.front());
        return;
    }
    // These views point into the queue and into the caller's parts, so neither may change until
    // the send has returned; that is why the queue is cleared last.
    std::vector<std::string_view> all(pending_output_.begin(), pending_output_.end());
    all.insert(all.end(), parts.begin(), parts.end());
    if (all.size() == 1) {
        transport_->send(all.front());
    } else if (!all.empty()) {
        transport_->send_parts(all);
    }
    pending_output_.clear();
}

void BufferedConnection::connClose() { transport_->close(); }

void BufferedConnection::connSetDeadline(std::optional<Deadline> deadline) { transport_->set_deadline(deadline); }

// ---------------------------------------------------------------------------------------------
// Heads and headers

std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // A CR is removed even when no LF followed it, so "a\r" and "a\r\n" both give "a". At most one
    // of each is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The limit counts input bytes before quoting, so the result can be longer than 200 characters
// once escapes are added. The dots stand outside the quotes to show that text was cut.
std::string excerpt(std::string_view text) {
    constexpr std::size_t kShown = 200;
    if (text.size() <= kShown) return show_string(text);
    return show_string(text.substr(0, kShown)) + "...";
}

std::vector<std::string> read_request_head_lines(ConnFunctionsBundle& conn, std::size_t max_bytes) {
    std::vector<std::string> lines;
    std::size_t used = 0;
    while (true) {
        std::string line;
        try {
            // connGetLine returns no more than the limit it is given, so `used` cannot pass
            // max_bytes and the subtraction cannot wrap.
            line = conn.connGetLine(max_bytes - used);
        } catch (const HttpFailureError& e) {
            if (e.failure().kind != HttpFailure::Kind::Closed) throw;
            // The end of the stream ends the head. A last line cut off before its line end is still
            // a head line: left pending, it would be dropped from the head and read as the body.
            std::string rest = conn.connGetContents(max_bytes - used);
            // Nothing is left when the stream ended exactly after a line. If it ended before any
            // head line, the result is an empty list.
            if (!rest.empty()) lines.push_back(std::move(rest));
            break;
        }
        used += line.size();
        bool empty = is_empty_line(line);
        // Skipped lines were already added to `used`, so a peer that sends nothing but empty lines
        // still runs into the limit.
        if (empty && lines.empty()) continue;
        lines.push_back(std::move(line));
        if (empty) break;
    }
    return lines;
}

// Unlike the request reader, this one ends at an empty line even if it comes first. Chunked
// trailers depend on that, since a body without trailers has just the closing empty line here.
std::vector<std::string> read_head_lines(ConnFunctionsBundle& conn, std::size_t max_bytes) {
    std::vector<std::string> lines;
    std::size_t used = 0;
    while (true) {
        std::string line = conn.connGetLine(max_bytes - used);
        used += line.size();
        // A line from connGetLine ends in a line feed, so one of a single character is a bare line
        // feed.
        bool last = line == "\r\n" || line.size() == 1;
        lines.push_back(std::move(line));
        if (last) return lines;
    }
}

// Headers are kept in the order received and duplicates stay separate entries. The first bad line
// fails the whole list; no partial result is returned.
HttpResult<HeaderList> parse_headers(std::span<const std::string> lines) {
    HeaderList headers;
    for (const std::string& raw : lines) {
        std::string_view line = strip_line_end(raw);
        if (line.empty()) break;
        if (is_space_or_tab(line.front())) {
            // obs-fold: the line continues the previous value.
            if (headers.empty())
                return HttpFailure::parse("parseHeaders", "Continuation line without a header: " + excerpt(line));
            std::string_view more = trim_blanks(line);
            if (more.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
                return HttpFailure::parse("parseHeaders", "Invalid character in header value: " + excerpt(line));
            // A continuation of nothing but blanks adds nothing, not even the joining space.
            // Otherwise "X-A: one" followed by "   two" gives the value "one two".
            if (!more.empty()) {
                std::string& value = headers.back().second;
                if (!value.empty()) value += ' ';
                value += more;
            }
            continue;
        }
        // The first colon splits the line, so "Host: example:80" keeps "example:80" as its value.
        // A colon at the very start would mean an empty name and fails below.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return HttpFailure::parse("parseHeaders", "Unable to parse header: " + excerpt(line));
        // The name is not trimmed: in "Host : x" the blank before the colon is no token character,
        // so the line is refused.
        std::string_view name = line.substr(0, colon);
        for (unsigned char c : name)
            if (!is_token_char(c)) return HttpFailure::parse("parseHeaders", "Unable to parse header: " + excerpt(line));
        std::string_view value = trim_blanks(line.substr(colon + 1));
        // The view is given its length of 2 because a plain literal would end at the NUL and leave
        // it out of the search.
        if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            return HttpFailure::parse("parseHeaders", "Invalid character in header value: " + excerpt(line));
        headers.emplace_back(standard_header_name(name), std::string(value));
    }
    return headers;
}

HttpResult<ResponseHead> parse_response_head(std::span<const std::string> lines) {
    if (lines.empty()) return HttpFailure::closed();
    std::string_view status = strip_line_end(lines.front());
    auto bad = [&] { return HttpFailure::parse("parseResponseHead", "Invalid status line: " + excerpt(status)); };
    std::size_t sp = status.find(' ');
    // The test for a space must come before the substr below, which would throw on npos. What
    // stands between the slash and the space is not looked at, so HTTP/1.0 and HTTP/1.1 are
    // treated alike.
    if (status.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) return bad();
    std::string_view rest = status.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3) return bad();
    int code = 0;
    // "HTTP/1.1 404 Not Found" takes the code through 4 and 40 to 404 and leaves "Not Found" as
    // the reason.
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return bad();
        code = code * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(3);
    // A fourth digit, as in "2000", is refused here. A line that stops after the code is accepted
    // with an empty reason.
    if (!rest.empty() && rest.front() != ' ') return bad();
    if (!rest.empty()) rest.remove_prefix(1);
    auto headers = parse_headers(lines.subspan(1));
    if (!headers.ok()) return headers.failure();
    return ResponseHead{code, std::string(rest), std::move(headers.value())};
}

// Just the size limit becomes a value here. An early end of the stream or a time-out is raised
// through to the caller.
HttpResult<ResponseHead> read_response_head(ConnFunctionsBundle& conn, std::size_t max_bytes) {
    std::vector<std::string> lines;
    try {
        lines = read_head_lines(conn, max_bytes);
    } catch (const LimitExceeded&) {
        return HttpFailure::parse("readHeadLines", "Response head larger than " + std::to_string(max_bytes) + " bytes");
    }
    return parse_response_head(lines);
}

// ---------------------------------------------------------------------------------------------
// Bodies

std::optional<std::size_t> chunk_size(std::string_view line, std::size_t room) {
    // With room 100, "64" steps from 6 to 6 * 16 + 4 = 100 and is accepted, while "65" would reach
    // 101 and gives nothing.
    std::size_t size = 0;
    for (char c : line) {
        int d = hex_digit_value(c);
        if (d < 0) break;
        // Checked before each step, so the value never overflows.
        if (size > room / 16 || size * 16 + static_cast<std::size_t>(d) > room) return std::nullopt;
        size = size * 16 + static_cast<std::size_t>(d);
    }
    return size;
}

ChunkedBody read_chunked_body(ConnFunctionsBundle& conn, const ReadLimits& limits, std::string_view location) {
    ChunkedBody result;
    std::size_t framing = 0;
    auto framing_line = [&] {
        try {
            // Size lines and the lines after chunks share one running total, so a peer cannot send
            // endless framing around tiny chunks. `framing` never passes the bound, so the
            // subtraction cannot wrap.
            std::string line = conn.connGetLine(limits.body - framing);
            framing += line.size();
            return line;
        } catch (const LimitExceeded&) {
            throw too_large_error(location, "Chunked framing larger than " + std::to_string(limits.body) + " bytes");
        }
    };
    while (true) {
        std::string line = framing_line();
        // The room shrinks with each chunk: with a bound of 1000 and 900 bytes decoded, a chunk of
        // more than 100 is refused before any of its bytes are read.
        std::optional<std::size_t> size = chunk_size(line, limits.body - result.body.size());
        if (!size) throw too_large_error(location, "Chunk size too large: " + excerpt(strip_line_end(line)));
        // The last chunk has no data and no line after it, so the trailer reader must start
        // directly behind this size line.
        if (*size == 0) break;
        result.body += conn.connGetBlock(*size);
        framing_line();  // the line end after the chunk
    }
    try {
        result.trailer_lines = read_head_lines(conn, limits.head);
    } catch (const LimitExceeded&) {
        // Trailers are measured against the head bound, so passing it is a plain parse failure
        // without the body_too_large flag.
        throw parse_error(location, "Trailer larger than " + std::to_string(limits.head) + " bytes");
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Requests and responses on the wire

Request normalize_request(Request request, const NormalizeOptions& options) {
    request.uri.fragment.clear();
    if (request.uri.has_authority && request.uri.path.empty()) request.uri.path = "/";
    // This must happen before the URI is reduced to path and query below, because the reduced one
    // no longer has the host.
    if (!find_header(request.headers, "Host") && request.uri.has_authority && !request.uri.host.empty())
        request.headers.emplace_back("Host", request.uri.host_and_port());
    if (options.close) {
        HeaderList kept;
        bool placed = false;
        // The first Connection header is replaced where it stands and later ones are dropped, so
        // the other headers keep their order. If there was none, one is added at the end.
        for (auto& header : request.headers) {
            if (iequals(header.first, "Connection")) {
                if (placed) continue;
                placed = true;
                kept.emplace_back("Connection", "close");
            } else {
                kept.push_back(std::move(header));
            }
        }
        if (!placed) kept.emplace_back("Connection", "close");
        request.headers = std::move(kept);
    }
    if (!options.for_proxy && request.uri.is_absolute()) {
        Uri relative;
        // The default path above applies only to a URI with an authority, so an empty path can
        // still arrive here.
        relative.path = request.uri.path.empty() ? "/" : request.uri.path;
        relative.query = request.uri.query;
        request.uri = std::move(relative);
    }
    return request;
}

namespace {

// With no headers this still writes the empty line that ends a head; without it the peer would go
// on waiting for more header lines.
void append_headers(std::string& out, const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
}

}  // namespace

std::string render_request_head(const Request& request) {
    std::string out = request.method.text();
    out += ' ';
    out += request.uri.text();
    out += " HTTP/1.1\r\n";
    append_headers(out, request.headers);
    return out;
}

std::string render_response_head(const Response& response) {
    char code[4];
    int c = response.code;
    // The buffer below has room for exactly three digits, so a code outside 0 to 999 is sent as
    // 500.
    if (c < 0 || c > 999) c = 500;
    code[0] = static_cast<char>('0' + c / 100);
    // For 404, c / 10 is 40 and its last digit is 0. Small codes are padded, so 7 becomes "007".
    code[1] = static_cast<char>('0' + c / 10 % 10);
    code[2] = static_cast<char>('0' + c % 10);
    code[3] = 0;
    std::string out = "HTTP/1.1 ";
    out += code;
    out += ' ';
    out += response.reason;
    out += "\r\n";
    append_headers(out, response.headers);
    return out;
}

ResponseKind classify_status(int code, const Method& method) {
    // The single codes are tested before the ranges, which would otherwise take 101 for an interim
    // answer and 417 for an ordinary one with a body.
    switch (code) {
    case 101:
    case 204:
    case 205:
    case 304:
    case 305: return ResponseKind::Done;
    case 417: return ResponseKind::Retry;
    default: break;
    }
    if (code >= 100 && code < 200) return ResponseKind::Continue;
    if (code >= 200 && code < 600) return method.kind == MethodKind::HEAD ? ResponseKind::Done : ResponseKind::BodyFollows;
    return ResponseKind::Invalid;
}

namespace {

std::string read_framed_body(ConnFunctionsBundle& conn, const ResponseHead& head, const SwitchOptions& options) {
    const ReadLimits& limits = options.limits;
    const std::string too_large = "Response body larger than " + std::to_string(limits.body) + " bytes";
    // Transfer-Encoding is looked at first, so when both headers are present the chunks decide
    // where the body ends and Content-Length is ignored.
    if (const std::string* te = find_header(head.headers, "Transfer-Encoding")) {
        std::string coding;
        // Keeping just letters and digits in lower case makes "Chunked" match. A list such as
        // "gzip, chunked" becomes "gzipchunked" and is refused, since no other coding is undone
        // here.
        for (char c : *te)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) coding += ascii_lower(c);
        if (coding != "chunked") throw parse_error(options.location, "Unknown Transfer-Encoding");
        return read_chunked_body(conn, limits, options.location).body;
    }
    if (const std::string* cl = find_header(head.headers, "Content-Length")) {
        auto length = read_maybe_integer(*cl);
        if (!length || *length < 0) throw parse_error("unrecognized content-length value", *cl);
        // Checked before reading, so an oversized body is refused on its announced length alone.
        // The value is known not to be negative here, so the conversion keeps it.
        if (static_cast<std::uint64_t>(*length) > limits.body) throw too_large_error(options.location, too_large);
        return conn.connGetBlock(static_cast<std::size_t>(*length));
    }
    if (options.warn_without_length) console_line("WARNING! No content-length header!");
    try {
        // With neither header the body ends when the peer closes, so a connection cut early cannot
        // be told from a complete body.
        return conn.connGetContents(limits.body);
    } catch (const LimitExceeded&) {
        throw too_large_error(options.location, too_large);
    }
}

}  // namespace

HttpResult<Response> switch_response(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                     HttpResult<ResponseHead> head, const Request& request,
                                     const SwitchOptions& options) {
    int interim = 0;
    try {
        while (true) {
            if (!head.ok()) return head.failure();
            // This reference points into `head`, which the Continue and Retry cases overwrite; it
            // must not be used after that and is bound anew on the next turn.
            ResponseHead& h = head.value();
            ResponseKind kind = classify_status(h.code, request.method);
            // Once the retry is spent or was never allowed, a 417 is the final answer and goes to
            // the caller, which keeps the loop from sending again and again.
            if (kind == ResponseKind::Retry && !allow_retry) kind = ResponseKind::BodyFollows;
            switch (kind) {
            case ResponseKind::Continue:
                // The count covers the whole call and is never reset: with a maximum of 16, the
                // 17th interim head fails.
                if (++interim > kMaxInterimResponses)
                    return HttpFailure::parse(options.location, "More than " + std::to_string(kMaxInterimResponses) +
                                                                    " interim responses");
                // A caller that held the body back passes false, and the first interim answer
                // releases it. The flag then keeps later interim answers from sending it again.
                if (!body_sent) {
                    conn.connPut(request.body);
                    conn.connFlush();
                    body_sent = true;
                }
                head = read_response_head(conn, options.limits.head);
                break;
            case ResponseKind::Retry:
                conn.connPut(render_request_head(request));
                conn.connPut(request.body);
                conn.connFlush();
                allow_retry = false;
                head = read_response_head(conn, options.limits.head);
                break;
            case ResponseKind::Done: return Response{h.code, std::move(h.reason), std::move(h.headers), {}};
            case ResponseKind::Invalid:
                return HttpFailure::parse("Invalid response:", "Unexpected status code " + std::to_string(h.code));
            case ResponseKind::BodyFollows: {
                // The body is read before anything is moved out of `h`, because its headers say
                // how the body is framed.
                std::string body = read_framed_body(conn, h, options);
                return Response{h.code, std::move(h.reason), std::move(h.headers), std::move(body)};
            }
            }
        }
    } catch (const HttpFailureError& e) {
        // Closed and stream failures go on as exceptions; http_exchange turns them into values for
        // its callers.
        if (e.failure().kind != HttpFailure::Kind::Parse) throw;
        return e.failure();
    }
}

HttpResult<Response> http_exchange(ConnFunctionsBundle& conn, const Request& request, const ReadLimits& limits) {
    try {
        // The request is sent as given: nothing here adds Host or Content-Length or shortens the
        // target, so the caller prepares it first, for instance with normalize_request.
        conn.connPut(render_request_head(request));
        conn.connPut(request.body);
        conn.connFlush();
        auto head = read_response_head(conn, limits.head);
        SwitchOptions options;
        options.limits = limits;
        // The body went out with the head above, so body_sent is true and interim answers send
        // nothing. One re-send after a 417 is allowed.
        return switch_response(conn, true, true, std::move(head), request, options);
    } catch (const HttpFailureError& e) {
        // Takes in a connection that closed while the head or the body was being read.
        // TimeoutError is a different type and passes through.
        return e.failure();
    }
}

}  // namespace grumvale
