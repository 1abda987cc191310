#pragma once
// The page pipeline: the handler the sequential page worker runs for every browser request that is
// not chat. It builds the request context, serves the local pages behind their gate, and otherwise
// takes the normal road: intercept script (valid state) or fetch with the process-page script
// (invalid state), then automate and printer scripts, then the HTML response. Script failures become
// red boxes in the page; only failures outside the scripts fail the request.
#include <string>

#include "base/Context.h"
#include "http/Message.h"

namespace grumvale {

// The page handler: (request URI, form parameters, incoming context) to the response.
Response handle_browser_request(const Uri& uri, const MaybeParams& form, const RefType& incoming);

// The printer step: the printer script (unless skip_printer) on the page, then the HTML response
// with the extra headers before "Content-Type" and "Cache-Control".
Response run_printer(const RefType& ref, const Uri& request_uri, const Uri& page_uri, HeaderList extra,
                     const MaybeParams& form, std::string page);

// The request's query parameters, then its form parameters; a lookup takes the first of a name.
Params merged_params(const Uri& uri, const MaybeParams& form);

}  // namespace grumvale
