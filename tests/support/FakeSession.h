#pragma once
// A server session without a server: a settable API status, a page function answered in process
// (with a small action-bar store), and state databases in a table of database queues, one per
// character file, as the server keeps them. For tests and benchmarks of the state store and the API
// readers.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "store/Database.h"
#include "store/DbWorkers.h"

namespace grumvale::test {

// One request that reached the fake page function.
struct FakeRequest {
    Uri uri;
    MaybeParams fields;
    bool reload = false;
};

// An API status object with the given fields, as the game sends it.
Json fake_api_status(const std::string& name, std::int64_t turns, std::int64_t ascensions, std::int64_t days,
                     const std::string& pwd = "pwd123");

// Page functions of plain functions, each of which a test may replace. Each answers when its request
// is queued; finishing gives that answer (or raises its failure).
class FakePages : public PageSource {
public:
    std::function<PageResult(const RefType&, const Uri&, const MaybeParams&)> page;
    std::function<FetchedPage(const RefType&, const Uri&, const MaybeParams&, bool reload)> fetch;
    std::function<StatusSlot(const RefType&)> status;

    // A copy of the context's own fake page functions, to change and then install().
    static std::shared_ptr<FakePages> of(const RefType& ref);
    // Makes these the context's page functions.
    void install(RefType& ref) const;

    QueuedPage queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const override;
    QueuedFetch queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const override;
    StatusSlot status_slot(const RefType& ref) const override;
};

class FakeSession {
public:
    // Answers a request: (URI as requested, form fields) -> the page triple.
    using Handler = std::function<PageTriple(const Uri&, const MaybeParams&)>;

    // The state databases go under path_for_kind("state", ...), so the caller sets GRUMVALE_DIRECTORY.
    FakeSession();
    ~FakeSession();
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    // A page-request context of this session with the given cookie and state flag. Its page functions
    // are FakePages: game requests answered by the handler, the status as set, no page processing.
    RefType ref(bool state_ok = true, std::optional<std::string> cookie = std::string("PHPSESSID=abc123")) const;

    // The status the status function gives from now on (also recorded as apistatus_good).
    void set_status(const Json& status);
    // The failure the status function raises from now on.
    void fail_status(std::exception_ptr failure);

    // Replaces the page function's answers. The default answers the action-bar paths from
    // actionbar() and every other path with an empty page from that path.
    void set_handler(Handler handler);
    // The base URI responses are resolved against.
    static Uri base_uri();
    // A page from the given path (resolved against the base).
    static PageTriple page_from(const std::string& path, std::string body);

    std::vector<FakeRequest> requests() const;
    void clear_requests();
    // Action-bar data the default handler serves, and how many stores it took.
    std::string actionbar() const;
    void set_actionbar(std::string text);
    int actionbar_stores() const;

    // Gives the action to the current character's state database (opened on first use), as the
    // session's with_statedb does.
    void statedb_enqueue(DbAction action);
    // The rows of a query run on that database after everything queued before it.
    std::vector<DbRow> statedb_query(const std::string& sql);
    // The path of that database.
    std::string statedb_path() const;
    // Waits until every state database action queued so far has run.
    void drain_statedb();

    const SessionData& session() const { return session_; }
    const GlobalRef& global() const { return global_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    SessionData session_;
    GlobalRef global_;
    LogChan logchan_;
};

}  // namespace grumvale::test
