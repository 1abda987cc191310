#pragma once
// The browser side of the wire: reading and framing one request within its deadline, and writing the
// answer.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <optional>
#include <string_view>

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

// Follows the bytes of one browser request as they arrive, without waiting for any, to tell when
// receiveHTTP has all it will read of them: the head, then the body the head announces (by
// Content-Length or chunked), or as much as it needs to refuse the request. A request can so wait for
// its bytes without a thread. Each call looks only at the bytes that came since the last.
class RequestExtent {
public:
    explicit RequestExtent(const ReadLimits& limits = kBrowserRequestLimits) : limits_(limits) {}

    // `received`: every byte of the request so far, those of the last call and any after them. True
    // once they hold all the reader will read; the end of the stream is for the caller to see.
    bool whole(std::string_view received);
    // Whether the head has come whole (or as far as the reader reads it).
    bool head_whole() const { return stage_ != Stage::Head; }

private:
    enum class Stage { Head, Length, SizeLine, Chunk, ChunkEnd, Trailer, Done };

    // The next line from pos_, taken (pos_ and used_ move past it) once its line end has come within
    // `max` bytes. Nothing while it has not; nothing and stage Done when it cannot end within them.
    std::optional<std::string_view> take_line(std::string_view received, std::size_t max);
    // The head ends at pos_: what follows it, by its framing headers.
    Stage after_head(std::string_view received);

    ReadLimits limits_;
    Stage stage_ = Stage::Head;
    std::size_t pos_ = 0;      // bytes followed so far
    std::size_t used_ = 0;     // of the head, the chunked framing or the trailer: against its bound
    std::size_t body_ = 0;     // chunked body so far
    std::size_t wanted_ = 0;   // Length: where the body ends; Chunk: bytes left of the chunk
    bool started_ = false;     // Head: the request line has come (empty lines before it are skipped)
};

}  // namespace grumvale
