#pragma once
// The request context that every handler, script runner, game request and logger receives, and the
// script kinds.
//
// Contexts are plain values copied freely; their mutable parts are cells behind shared pointers, so
// every copy of a context shares them. Types whose behaviour belongs to a later module are only
// declared here, and so are the session and process records (base/Session, base/Globals) and the
// thread primitives: a file that only passes a context along needs neither the JSON library nor the
// locking headers.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/Outcome.h"
#include "base/Queued.h"
#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

template <typename T>
class Cell;
template <typename T>
class Channel;
template <typename T>
class OneSlot;
class OrderedTurns;

// ---------------------------------------------------------------------------------------------
// Script kinds, in declaration order (the order serves as a map key order).

enum class ScriptKind { WHENEVER, PROCESS, PRINTER, AUTOMATE, INTERCEPT };

// "WHENEVER", "PROCESS", "PRINTER", "AUTOMATE", "INTERCEPT".
const char* script_kind_name(ScriptKind kind);

class SqliteDb;  // an open database handle (store/Database)
// An action on a database handle, run by the queue that owns the handle.
using DbAction = std::function<void(SqliteDb&)>;
// A queued log line: write it to its text log.
using LogAction = std::function<void()>;
using LogChan = std::shared_ptr<Channel<LogAction>>;

// What a game request yields: body bytes, the URI of the response after redirects, headers in order.
struct PageTriple {
    std::string body;
    Uri uri;
    HeaderList headers;
};

// A page function's outcome: a page, or a complete failure page to show unchanged.
struct PageResult {
    bool failure = false;
    PageTriple page;
};

// One API status load's outcome: a failure or the decoded status object.
using StatusOutcome = Outcome<Json>;
using StatusSlot = std::shared_ptr<OneSlot<StatusOutcome>>;

// getpage's result: the page and the status slot that belongs to it (with the reload flag, the slot
// of the status reload behind it).
struct FetchedPage {
    PageTriple page;
    StatusSlot slot;
};

// A page request queued on its session's channel (processpage or raw_page, and getpage); finishing it
// gives the page.
using QueuedPage = std::unique_ptr<Queued<PageResult>>;
using QueuedFetch = std::unique_ptr<Queued<FetchedPage>>;

// An upstream request channel: the turns in which a session's exchanges go one after the other, in the
// order their requests were queued (an idle session holds no thread).
using ConnChan = std::shared_ptr<OrderedTurns>;

class TextLog;     // an open text log (base/Log)
struct LoadedState;  // identity and state sets of a loaded state (State)
namespace lua {
class LuaInstance;  // a prepared Lua state (script host)
}

struct RefType;

// Cached Lua instances by (script path, kind); each held in a one-slot box while cached.
using LuaInstanceBox = std::shared_ptr<OneSlot<std::shared_ptr<lua::LuaInstance>>>;
using LuaInstanceMap = std::map<std::pair<std::string, ScriptKind>, LuaInstanceBox>;

// ---------------------------------------------------------------------------------------------
// Context records

struct LogRefStuff {
    LogChan logchan;      // timing, script and download lines (the discarding channel for chat)
    LogChan httplogchan;  // http-log lines: always the real log channel
};

// The page functions of a request context. Each queues its request on the session's channel in the
// caller's thread, so that requests keep the order in which they were made; the caller then finishes
// it, in its own thread or, for a load nobody waits for, on a thread started for it.
class PageSource {
public:
    virtual ~PageSource() = default;
    // The page function: processpage (fetch, process-page script, page-load row), or raw_page (the
    // fetch alone) in a chat request's context.
    virtual QueuedPage queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const = 0;
    // The game request itself (getpage), with or without the status reload behind it.
    virtual QueuedFetch queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const = 0;
    // The status function: the slot of the session's status load current at the call.
    virtual StatusSlot status_slot(const RefType& ref) const = 0;
};

struct ProcessingRefStuff {
    std::shared_ptr<const PageSource> source;
};

// The moment by which a browser's page must be answered, every exchange it makes and the status
// load behind it included; the span is for the failure's text.
struct PageDeadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds span;

    static PageDeadline after(std::chrono::milliseconds span) {
        return PageDeadline{std::chrono::steady_clock::now() + span, span};
    }
};

struct ConnectionType {
    std::optional<std::string> cookie;  // the browser's Cookie header
    std::string useragent;              // sent to the game server
    Uri baseuri;                 // the game server's base URI
    std::shared_ptr<Cell<TimePoint>> lastdone;  // end of the last request on this channel
    std::string connkind;               // "s" page, "w" chat or favicon, "b" bot mode
    ConnChan connchan;           // the upstream request channel this request uses
};

struct SessionDataType;  // a session's status, state and queues (base/Session)
using SessionData = std::shared_ptr<SessionDataType>;

struct OtherRefStuff {
    ConnectionType connection;
    SessionData sessiondata;
};

struct GlobalRefStuff;  // process-wide logs, flags and queues (base/Globals)
using GlobalRef = std::shared_ptr<GlobalRefStuff>;

// The request context. processingstuff and otherstuff are unset in the server's base context;
// reading them while unset is a programming error (InternalError).
struct RefType {
    LogRefStuff logstuff;
    std::optional<ProcessingRefStuff> processingstuff;
    std::optional<OtherRefStuff> otherstuff;
    bool state_ok = false;
    GlobalRef globalstuff;
    bool skip_printer = false;

    const ProcessingRefStuff& processing() const;
    const OtherRefStuff& other() const;
};

// ---------------------------------------------------------------------------------------------
// Accessors

inline const LogChan& ref_logchan(const RefType& ref) { return ref.logstuff.logchan; }
inline const ConnectionType& ref_connection(const RefType& ref) { return ref.other().connection; }
inline const SessionData& ref_sessiondata(const RefType& ref) { return ref.other().sessiondata; }
// The context's page function, queued and finished in this thread.
PageResult ref_processpage(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The same, only queued: the caller finishes it.
QueuedPage ref_queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form);
// The context's game request (getpage), queued and finished in this thread.
FetchedPage ref_fetchpage(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload);
QueuedFetch ref_queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload);
// The slot of the session's current status load, taken now.
StatusSlot ref_statusfunc(const RefType& ref);
// The session whose loaded state the context may use; InternalError "Invalid state while trying to
// read" unless state_ok.
SessionDataType& loaded_state_ref(const RefType& ref);
inline bool state_valid(const RefType& ref) { return ref.state_ok; }

}  // namespace grumvale
