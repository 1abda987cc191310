#pragma once
// The answers the server builds itself: the response helpers every answer to the browser is made
// with, and the fixed answers of the accepting side (unreadable request, not ready, no thread).
#include <cstddef>
#include <string>
#include <string_view>

#include "http/Browser.h"
#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

// Of a text from outside (a failure that echoes the browser's request, a game reply) shown on the
// console or in the server's own answers.
inline constexpr std::size_t kMaxConsoleEchoBytes = 200;

// The display form of a text from outside, cut after kMaxConsoleEchoBytes bytes, so that no terminal
// escape or page-sized text reaches the console raw.
std::string shown_cut(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Response helpers: empty reason phrase, headers exactly as given and in order.

Response make_response(int code, HeaderList headers, std::string body);
// 200; extra headers, then "Content-Type" "text/html; charset=UTF-8" and "Cache-Control" "no-cache".
Response make_html_response(std::string body, const Uri& page_uri, HeaderList extra = {});
// 200 with exactly the given headers.
Response make_plain_response(std::string body, const Uri& page_uri, HeaderList headers);
// 302; extra headers (the target), then the two standard headers of an HTML answer.
Response make_redirect_response(std::string body, const Uri& page_uri, HeaderList extra);
// The headers of the server's own plain-text answers.
HeaderList plain_text_headers();

// The response with "Connection: close" as its last header, in place of any other "Connection":
// the server closes every connection after one answer, and HTTP/1.1 asks it to say so.
Response with_connection_close(Response response);

// ---------------------------------------------------------------------------------------------
// Fixed answers

// The answer to a request that could not be read; prints its console line, with the failure text
// in its display form and cut.
Response unreadable_request_answer(const HttpFailure& failure);
// The 503 answer to a request that arrived before the server was ready.
Response not_ready_answer();
// The 503 answer to a connection for which no thread could be started.
Response no_thread_answer();

}  // namespace grumvale
