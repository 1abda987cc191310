#pragma once
// Request context building: make_ref completes a context as the server built it with its page
// functions and loads the session's API status and the character's state; the page function
// processpage fetches a page, runs the process-page script on it and logs the page load; raw_page
// only fetches (the chat relay). Used by the page and chat pipelines and by scripts' page requests
// (through the context's page function).
#include <chrono>
#include <initializer_list>
#include <optional>

#include "base/Context.h"
#include "store/State.h"

namespace grumvale {

// The context with its page functions (processpage, getpage, statusfunc) and state_ok telling whether
// the API status and the state could be loaded. Never fails: a failure prints "loadstate exception: ".
RefType make_ref(const RefType& ref);

// (processpage, getpage, statusfunc): the page functions of a page request.
ProcessingRefStuff page_processing();
// (raw_page, getpage, statusfunc): the page functions of a chat request.
ProcessingRefStuff chat_processing();

// processpage, queued: notes the status before the page, the load time and the state before, writes
// the download line and queues the page's request with the status reload behind it, in this thread.
// Finishing it fetches the page, runs the process-page script and starts the page-load row on a thread
// of its own ("proxy:logresult"), which waits for the status reload behind the page; the page is given
// without waiting for the row. It gives the processed page, or a failure page to show unchanged;
// neither half fails.
QueuedPage queue_processpage(const RefType& ref, const Uri& uri, const MaybeParams& form);
// Both halves in this thread.
PageResult processpage(const RefType& ref, const Uri& uri, const MaybeParams& form);
// Waits until every page-load row started so far has been written (or lost), at most `bound`; false
// when some still wait. For a clean shutdown: a row waits for the status reload behind its page.
bool wait_for_page_load_rows(std::chrono::milliseconds bound);
// The page as fetched, without status reload or row; raises the request's failure.
PageResult raw_page(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The slot of the session's current status load.
StatusSlot statusfunc(const RefType& ref);

// The session's loaded state sets when the context's state is valid, none otherwise.
std::optional<StateSets> read_session_state(const RefType& ref);

// The query parameters of each URI in turn, then the form parameters (absent ones add nothing).
Params joined_params(std::initializer_list<std::optional<Params>> parts);

}  // namespace grumvale
