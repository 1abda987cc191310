/*
 * Builds Response values for the server. The HTML, plain and redirect helpers each fix a status
 * code and pass their headers and body to make_response, and the fixed answers are built on the
 * same functions. with_connection_close works on a finished response, so it has to come last,
 * after all other headers are set.
 */
#include "proxy/Responses.h"

#include <string_view>
#include <utility>

#include "http/Message.h"
#include "base/Console.h"
#include "base/Show.h"
#include "base/Text.h"
#include "base/Util.h"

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
// Appends to the caller's list, so the extra headers keep their order and come first.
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

// Adds no "Location" itself; the caller must supply it in the extra headers.
Response make_redirect_response(std::string body, const Uri&, HeaderList extra) {
    return make_response(302, with_html_headers(std::move(extra)), std::move(body));
}

Response with_connection_close(Response response) {
    // Header names are compared without regard to case and all matches go, so "connection:
    // keep-alive" cannot remain beside the "close" added below.
    std::erase_if(response.headers, [](const auto& h) { return iequals(h.first, "Connection"); });
    response.headers.emplace_back("Connection", "close");
    return response;
}

// ---------------------------------------------------------------------------------------------
// Fixed answers

std::string shown_cut(std::string_view text) {
    // The limit counts raw bytes before conversion: 200 bytes are shown whole, 201 lose the last
    // one and gain "...". The dots stand outside the display form, which marks them as not part of
    // the text.
    if (text.size() <= kMaxConsoleEchoBytes) return show_string(text);
    return show_string(text.substr(0, kMaxConsoleEchoBytes)) + "...";
}

Response unreadable_request_answer(const HttpFailure& failure) {
    // A browser that closes its connection is ordinary, so it is logged as information without the
    // failure text.
    if (failure.kind == HttpFailure::Kind::Closed) {
        console_line("INFO: browser closed request");
    } else {
        console_line("WARNING: error receiving browser request: " + shown_cut(failure.text));
    }
    return make_plain_response("Error getting request from browser: " + failure.text, mkuri("/"), plain_text_headers());
}

Response no_thread_answer() {
    return make_response(503, plain_text_headers(), "Error: Grumvale could not start a thread for this request. Try again in a moment.");
}

Response not_ready_answer() {
    return make_response(503, plain_text_headers(), "Error: Grumvale is still loading data files. Try again in a minute.");
}

}  // namespace grumvale
