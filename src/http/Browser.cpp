/*
 * Reads one form request from the browser, writes the answer, and tells from the bytes so far
 * whether a request has come whole. receiveHTTP sets a deadline and hands over to read_request,
 * which reads the head lines, parses them, picks the body framing from the headers, reads the
 * body, and then applies the form checks. RequestExtent walks the same grammar over a growing
 * buffer without reading from a connection. Both use parseRequestHead, body_framing and the same
 * kind of limits, so a change to one path's rules has to be matched in the other.
 */
#include "http/Browser.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Console.h"
#include "base/Show.h"
#include "base/Text.h"
#include "base/Util.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Browser request reader and response writer

namespace {

// The words are views into `line`, so they last only as long as its storage. Runs of white space
// count as one separator: "GET  /a HTTP/1.1" gives three words.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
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
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::size_t start = i;
    std::int64_t value = 0;
    // Clamping at every digit keeps the value small however many digits follow. With cap 100,
    // "1234" goes 1, 12, 101, 101, which the caller sees as past the cap.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), cap + 1);
    // No digit at all, as in "", "-" or "abc", is no length, while "12abc" reads as 12.
    if (i == start) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

// No lines, or a first line with no words, count as a closed connection rather than a parse
// failure. A single word is a bad line, and words after the third are ignored.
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
    // Any third word but "HTTP/1.1" is kept as a header placed ahead of the browser's own. A line
    // of only two words adds none.
    if (words.size() > 2 && words[2] != "HTTP/1.1") list.insert(list.begin(), {"X-HTTP-Version", std::string(words[2])});
    return RequestHead{Method::from_word(words[0]), std::move(*uri), std::move(list)};
}

namespace {

// The fields of a form in a query or a body, without decoding it: a flood of "&" is refused before
// any pair is made.
bool too_many_form_fields(std::string_view form) { return form_field_count(form) > kMaxFormFields; }

}  // namespace

bool is_form_content_type(const HeaderList& headers) {
    const std::string* type = find_header(headers, "Content-Type");
    if (type == nullptr) return true;
    std::string_view media = *type;
    media = media.substr(0, media.find(';'));
    const std::size_t first = media.find_first_not_of(" \t");
    // A blank media type, as in "; charset=utf-8", is present but names no form, unlike a missing
    // header. Returning here also keeps npos out of the substr below.
    if (first == std::string_view::npos) return false;
    media = media.substr(first, media.find_last_not_of(" \t") + 1 - first);
    return iequals(media, "application/x-www-form-urlencoded");
}

namespace {

// How a request's body is framed, as its head tells.
struct BodyFraming {
    enum class Kind { None, Length, Chunked };
    Kind kind = Kind::None;
    std::size_t length = 0;  // of a Length body
};

// Chooses how the body is read. Transfer-Encoding is looked at first, so a Content-Length beside
// it is not consulted. With neither header the request has no body.
HttpResult<BodyFraming> body_framing(const HeaderList& headers, const ReadLimits& limits) {
    if (const std::string* te = find_header(headers, "Transfer-Encoding")) {
        std::string coding;
        for (char c : *te) coding += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        std::size_t first = coding.find_first_not_of(" \t\r\n\f\v");
        std::size_t last = coding.find_last_not_of(" \t\r\n\f\v");
        // Case and surrounding white space do not matter, so " Chunked " passes. A list such as
        // "gzip, chunked" does not, since the whole value must be the one word.
        coding = first == std::string::npos ? std::string() : coding.substr(first, last - first + 1);
        if (coding != "chunked") return HttpFailure::parse("receiveHTTP", "Unknown Transfer-Encoding");
        return BodyFraming{BodyFraming::Kind::Chunked, 0};
    }
    if (const std::string* cl = find_header(headers, "Content-Length")) {
        const auto cap = static_cast<std::int64_t>(limits.body);
        std::optional<std::int64_t> length = lenient_length(*cl, cap);
        // A negative length is refused here, but "-0" comes out as 0 and is taken as an empty
        // body.
        if (!length || *length < 0) return HttpFailure::parse("unrecognized Content-Length value", *cl);
        // A length equal to the cap is accepted. Larger ones arrive as cap + 1, so the message
        // names the limit and not the announced size.
        if (*length > cap)
            return HttpFailure::parse_too_large("receiveHTTP",
                                                "Request body larger than " + std::to_string(limits.body) + " bytes");
        return BodyFraming{BodyFraming::Kind::Length, static_cast<std::size_t>(*length)};
    }
    return BodyFraming{};
}

// Turns every failure derived from std::exception into a returned result, which lets receiveHTTP
// clear the deadline on those paths too.
HttpResult<Request> read_request(BrowserConnection& conn, const ReadLimits& limits) {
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
        auto framing = body_framing(request.headers, limits);
        if (!framing.ok()) return framing.failure();
        switch (framing.value().kind) {
            case BodyFraming::Kind::Chunked: {
                ChunkedBody chunked = read_chunked_body(conn, limits, "receiveHTTP");
                auto trailers = parse_headers(chunked.trailer_lines);
                if (!trailers.ok()) return trailers.failure();
                request.body = std::move(chunked.body);
                // Trailer fields go behind those of the head, before the form check below looks at
                // the headers.
                for (auto& header : trailers.value()) request.headers.push_back(std::move(header));
                break;
            }
            case BodyFraming::Kind::Length:
                request.body = conn.connGetBlock(framing.value().length);
                break;
            case BodyFraming::Kind::None:
                break;
        }
        // An empty body passes with any Content-Type. The dereference in the message relies on
        // is_form_content_type returning true when the header is missing.
        if (!request.body.empty() && !is_form_content_type(request.headers))
            return HttpFailure::parse("receiveHTTP", "Request body is not a form: Content-Type " +
                                                         excerpt(*find_header(request.headers, "Content-Type")));
        std::string_view query = request.uri.query;  // "?" and the form, or empty
        if (!query.empty()) query.remove_prefix(1);
        // Query and body are counted apart, so each may hold up to kMaxFormFields fields.
        if (too_many_form_fields(query) || too_many_form_fields(request.body))
            return HttpFailure::parse("receiveHTTP",
                                      "Form with more than " + std::to_string(kMaxFormFields) + " fields");
        return request;
    } catch (const HttpFailureError& e) {
        // A failure thrown while reading keeps its own kind and text; other exceptions become
        // stream failures below.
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

void respondHTTP(BrowserConnection& conn, const Response& response) {
    try {
        // The body goes out where it is: a page is not copied on its way to the browser.
        const std::string head = render_response_head(response);
        const std::string_view parts[] = {head, response.body};
        conn.connSend(parts);
    } catch (const std::exception&) {
        // The browser went away; the caller closes the connection all the same.
    }
}

// ---------------------------------------------------------------------------------------------
// Following a request as it arrives
//
// Each stage reads what the reader reads at that point, under the same bounds: a line the reader
// would refuse as too long, or a head it would refuse, ends the request here as well (Done), for the
// reader then fails at once on the bytes that have come.

std::optional<std::string_view> RequestExtent::take_line(std::string_view received, std::size_t max) {
    std::string_view rest = received.substr(pos_);
    std::size_t nl = rest.find('\n');
    std::size_t length = nl == std::string_view::npos ? rest.size() : nl + 1;
    // Tested before the missing line end, so an unfinished line already longer than `max` is given
    // up at once. With max 10, 11 bytes without "\n" end the request, while 10 bytes still wait.
    if (length > max) {
        stage_ = Stage::Done;
        return std::nullopt;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    pos_ += length;
    used_ += length;
    return rest.substr(0, length);
}

RequestExtent::Stage RequestExtent::after_head(std::string_view received) {
    std::vector<std::string> lines;
    std::string_view head = received.substr(0, pos_);
    while (!head.empty()) {
        // pos_ moves only past whole lines, so what is left of the head always holds a "\n" and
        // find cannot miss.
        std::size_t length = head.find('\n') + 1;
        std::string_view line = head.substr(0, length);
        head.remove_prefix(length);
        // Empty lines ahead of the request line are dropped, because parseRequestHead takes the
        // first line it gets as the request line.
        if (lines.empty() && (line == "\r\n" || line == "\n")) continue;
        lines.emplace_back(line);
    }
    auto parsed = parseRequestHead(lines);
    if (!parsed.ok()) return Stage::Done;
    auto framing = body_framing(parsed.value().headers, limits_);
    if (!framing.ok()) return Stage::Done;
    switch (framing.value().kind) {
        case BodyFraming::Kind::Length:
            // An absolute position in `received`: a head of 120 bytes with Content-Length 30 gives
            // 150.
            wanted_ = pos_ + framing.value().length;
            return Stage::Length;
        case BodyFraming::Kind::Chunked:
            // The head's count is done with; from here used_ adds up the chunk framing lines
            // against the body limit.
            used_ = 0;
            return Stage::SizeLine;
        case BodyFraming::Kind::None:
            break;
    }
    return Stage::Done;
}

// Runs through as many stages as the bytes allow and stops when one needs more. For
// "5\r\nhello\r\n0\r\n\r\n" after the head, the size line sets wanted_ to 5, the data brings body_
// to 5, the line end leads back to a size line, "0" leads to the trailer, and the empty line ends
// it.
bool RequestExtent::whole(std::string_view received) {
    while (true) {
        switch (stage_) {
            case Stage::Head: {
                // One budget covers the whole head, skipped empty lines included. take_line never
                // takes more than `max`, so used_ stays within the limit and the subtraction
                // cannot wrap.
                std::optional<std::string_view> line = take_line(received, limits_.head - used_);
                // Without a line, the answer is true if take_line gave up on its length and false
                // if more bytes are needed.
                if (!line) return stage_ == Stage::Done;
                const bool empty = *line == "\r\n" || *line == "\n";
                if (empty && started_) stage_ = after_head(received);
                started_ = started_ || !empty;
                break;
            }
            case Stage::Length:
                if (received.size() < wanted_) return false;
                stage_ = Stage::Done;
                break;
            case Stage::SizeLine:
            case Stage::ChunkEnd: {
                std::optional<std::string_view> line = take_line(received, limits_.body - used_);
                if (!line) return stage_ == Stage::Done;
                if (stage_ == Stage::ChunkEnd) {
                    stage_ = Stage::SizeLine;
                    break;
                }
                // The chunk size as the reader takes it.
                std::optional<std::size_t> size = chunk_size(*line, limits_.body - body_);
                if (!size) {
                    stage_ = Stage::Done;
                } else if (*size == 0) {
                    // The trailer gets a fresh budget of the head's size, apart from the chunk
                    // framing before it.
                    used_ = 0;
                    stage_ = Stage::Trailer;
                } else {
                    wanted_ = *size;
                    stage_ = Stage::Chunk;
                }
                break;
            }
            case Stage::Chunk: {
                // A chunk may come in pieces: wanted_ shrinks by what is here, and the next call
                // goes on from pos_. This needs `received` to still hold every earlier byte, or
                // the subtraction would wrap.
                std::size_t here = std::min(wanted_, received.size() - pos_);
                pos_ += here;
                body_ += here;
                wanted_ -= here;
                if (wanted_ > 0) return false;
                stage_ = Stage::ChunkEnd;
                break;
            }
            case Stage::Trailer: {
                std::optional<std::string_view> line = take_line(received, limits_.head - used_);
                if (!line) return stage_ == Stage::Done;
                // take_line includes the line end, so a line of size 1 is a bare "\n".
                if (*line == "\r\n" || line->size() == 1) stage_ = Stage::Done;
                break;
            }
            case Stage::Done:
                return true;
        }
    }
}

}  // namespace grumvale
