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
    if (first == std::string_view::npos) return false;
    media = media.substr(first, media.find_last_not_of(" \t") + 1 - first);
    return iequals(media, "application/x-www-form-urlencoded");
}

namespace {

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
            if (*length > cap) return HttpFailure::parse_too_large("receiveHTTP", body_too_large);
            request.body = conn.connGetBlock(static_cast<std::size_t>(*length));
        }
        if (!request.body.empty() && !is_form_content_type(request.headers))
            return HttpFailure::parse("receiveHTTP", "Request body is not a form: Content-Type " +
                                                         excerpt(*find_header(request.headers, "Content-Type")));
        std::string_view query = request.uri.query;  // "?" and the form, or empty
        if (!query.empty()) query.remove_prefix(1);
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

}  // namespace grumvale
