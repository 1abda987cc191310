#pragma once
// Request context building: make_ref completes a context as the server built it with the page, fetch
// and status functions and loads the session's API status and the character's state; the page
// function processpage fetches a page, runs the process-page script on it and logs the page load;
// raw_page only fetches (the chat relay). Used by the page and chat pipelines and by scripts' page
// requests (through the context's page function).
#include <functional>
#include <optional>

#include "base/Context.h"
#include "store/State.h"

namespace grumvale {

// The context with (processpage, getpage, statusfunc) attached and state_ok telling whether the API
// status and the state could be loaded. Never fails: a failure prints "loadstate exception: ".
RefType make_ref(const RefType& ref);

// (processpage, getpage, statusfunc): the processing functions of a page request.
ProcessingRefStuff page_processing();
// (raw_page, getpage, statusfunc): the processing functions of a chat request.
ProcessingRefStuff chat_processing();

// Queues the page request (with a status reload behind it) and returns the waiter of its outcome:
// the processed page, or a failure page to show unchanged. Never fails; the waiter never hangs.
std::function<PageResult()> processpage(const RefType& ref, const Uri& uri, const MaybeParams& form);
// Queues the page request without status reload; the waiter gives the page as fetched and raises
// the request's failure.
std::function<PageResult()> raw_page(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The waiter of the status slot the session holds now; a failure is printed and raised again.
std::function<Json()> statusfunc(const RefType& ref);

// The session's loaded state sets when the context's state is valid, none otherwise.
std::optional<StateSets> read_session_state(const RefType& ref);

// The query parameters of each URI in turn, then the form parameters (absent ones add nothing).
Params joined_params(std::initializer_list<std::optional<Params>> parts);

}  // namespace grumvale
