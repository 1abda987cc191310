#pragma once
// The browser side of the wire: reading and framing one request within its deadline, and writing the
// answer.
#include <chrono>
#include <span>
#include <string>

#include "http/Message.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Browser request reader and response writer

// Whether a request with these headers carries a form: no "Content-Type", or the media type
// "application/x-www-form-urlencoded" (parameters such as a charset allowed). Any page may make the
// browser send us a text/plain or multipart body; none of the game's forms is one.
bool is_form_content_type(const HeaderList& headers);

// Reads and frames one request, head and body, within one deadline of `timeout`. A body that is not a
// form (is_form_content_type) is a parse failure, and so is a body or a query with more than
// kMaxFormFields form fields, like the other bounds. Every failure is
// returned: the closed failure, parse failures (texts "<location> <detail>"), and stream failures
// (time-out, deadline, reset) at "receiveHTTP".
HttpResult<Request> receiveHTTP(BrowserConnection& conn, const ReadLimits& limits = kBrowserRequestLimits,
                                std::chrono::milliseconds timeout = kBrowserRequestTimeout);
// Request line and header lines (as read) to the request head.
HttpResult<RequestHead> parseRequestHead(std::span<const std::string> lines);
// Writes the status line, the headers as given and the body; a failed write is ignored.
void respondHTTP(BrowserConnection& conn, const Response& response);

}  // namespace grumvale
