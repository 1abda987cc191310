/*
 * Gives code under test a session whose pages, status and action bar come from memory, while its
 * state database is a real file behind a queue. A page request is answered as soon as it is
 * queued, by the test's handler if there is one, else by the small built-in action-bar store. The
 * state sits in one Shared record, and the functions handed to contexts hold it weakly, so they
 * throw once the session is gone. The current status also picks the database file, so it has to be
 * set before database work for another character.
 */
#include "support/FakeSession.h"

#include <chrono>
#include <stdexcept>

#include "game/Api.h"
#include "base/Console.h"
#include "base/FileNames.h"
#include "base/Util.h"
#include "base/FileNames.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "base/Channel.h"
#include "store/Database.h"

namespace grumvale::test {

// ---------------------------------------------------------------------------------------------
// FakePages

namespace {

// An answer given when the request was queued.
template <typename T>
class Answered final : public Queued<T> {
public:
    explicit Answered(Outcome<T> outcome) : outcome_(std::move(outcome)) {}
    // Gives the stored value or raises the stored failure, so that an error appears at finish and
    // not when the request is queued.
    T finish() override { return outcome_.get(); }

private:
    Outcome<T> outcome_;
};

}  // namespace

std::shared_ptr<FakePages> FakePages::of(const RefType& ref) {
    // A context with another kind of page source gives a null pointer here. The result is a copy,
    // so changes to it take effect only after install.
    auto* pages = dynamic_cast<const FakePages*>(ref.processing().source.get());
    if (pages == nullptr) throw InternalError("the context's page functions are not fake ones");
    return std::make_shared<FakePages>(*pages);
}

void FakePages::install(RefType& ref) const {
    // The context gets its own copy. Later changes to this object do not reach it, and copies of
    // the context made earlier keep their old source.
    ref.processingstuff = ProcessingRefStuff{std::make_shared<const FakePages>(*this)};
}

QueuedPage FakePages::queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const {
    // The page function runs now, in the calling thread; only its outcome is kept for later.
    return std::make_unique<Answered<PageResult>>(Outcome<PageResult>::capture([&] { return page(ref, uri, form); }));
}

QueuedFetch FakePages::queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const {
    return std::make_unique<Answered<FetchedPage>>(
        Outcome<FetchedPage>::capture([&] { return fetch(ref, uri, form, reload); }));
}

StatusSlot FakePages::status_slot(const RefType& ref) const { return status(ref); }

// ---------------------------------------------------------------------------------------------
// FakeSession

Json fake_api_status(const std::string& name, std::int64_t turns, std::int64_t ascensions, std::int64_t days,
                     const std::string& pwd) {
    Json status = Json::object();
    // The counts are JSON numbers here, whereas api_status_of in the fake game writes them as
    // strings.
    status["status"] = Json{{"name", name},
                            {"turnsplayed", turns},
                            {"ascensions", ascensions},
                            {"daysthisrun", days},
                            {"pwd", pwd}};
    status["inventory"] = Json::object();
    return status;
}

// The mutex guards the fields from status to actionbar_stores. The database table is used without
// it.
struct FakeSession::Shared {
    mutable std::mutex mutex;
    // Replaced as a whole and not modified in place, so a copied pointer can be read after the
    // lock is released.
    std::shared_ptr<const StatusOutcome> status;
    Handler handler;
    std::vector<FakeRequest> requests;
    std::string actionbar = "{}";
    int actionbar_stores = 0;
    DbWorkerTable statedbs{"state", "grv:dbstatechan", "opening state db: ", nullptr};

    // Records the request before answering, so it is listed even when the handler throws. The
    // handler is copied and called without the lock, which lets it use the session's own methods.
    PageTriple answer(const Uri& uri, const MaybeParams& fields, bool reload) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            requests.push_back(FakeRequest{uri, fields, reload});
            h = handler;
        }
        if (h) return h(uri, fields);
        if (uri.path == "/actionbar.php") {
            std::lock_guard lock(mutex);
            // No fields means a fetch. With fields, each "bar" is stored and counted, whatever the
            // action or pwd says; a form without "bar" changes nothing.
            if (!fields) return page_from(uri.path_and_query(), actionbar);
            for (const auto& [name, value] : *fields) {
                if (name == "bar") {
                    actionbar = value;
                    ++actionbar_stores;
                }
            }
            return page_from(uri.path_and_query(), "");
        }
        return page_from(uri.path_and_query(), "");
    }

    // The state database file of the current status's character.
    std::string statedb_file() {
        std::shared_ptr<const StatusOutcome> current;
        {
            std::lock_guard lock(mutex);
            current = status;
        }
        // After fail_status, get raises the failure here, so no file is chosen and the caller sees
        // the error.
        ApiInfo info = parse_api_info(current->get());
        return state_db_file_name(info.character_name);
    }
};

FakeSession::FakeSession()
    : shared_(std::make_shared<Shared>()),
      session_(std::make_shared<SessionDataType>()),
      global_(std::make_shared<GlobalRefStuff>()),
      logchan_(std::make_shared<Channel<LogAction>>()) {
    set_status(fake_api_status("Tester", 100, 2, 5));
    session_->apistatus_mv.set(std::make_shared<OneSlot<StatusOutcome>>());
    // The session data can outlive this object through copies of a context. A shared pointer in
    // the function would keep the databases alive with it.
    std::weak_ptr<Shared> weak = shared_;
    session_->with_statedb = [weak](const RefType&, DbAction action) {
        auto shared = weak.lock();
        if (!shared) throw InternalError("state database of a finished session");
        // The file is chosen when the action is queued, so a later change of status does not move
        // it to another character's database.
        shared->statedbs.with_file(shared->statedb_file(), std::move(action));
    };
    session_->with_logdb = [](const Json&, DbAction) {
        throw InternalError("this fake session has no page-load database");
    };
}

FakeSession::~FakeSession() {
    // What is queued is written before the databases' folder can go.
    shared_->statedbs.drain(std::chrono::minutes(2));
}

// Each call makes a new connection with its own lastdone, while the session data, global record
// and log channel are common to all contexts from this object.
RefType FakeSession::ref(bool state_ok, std::optional<std::string> cookie) const {
    RefType ref;
    ref.logstuff = LogRefStuff{logchan_, logchan_};
    FakePages pages;
    std::weak_ptr<Shared> weak = shared_;
    pages.fetch = [weak](const RefType&, const Uri& uri, const MaybeParams& fields, bool reload) {
        auto shared = weak.lock();
        if (!shared) throw InternalError("page request to a finished session");
        return FetchedPage{shared->answer(uri, fields, reload), std::make_shared<OneSlot<StatusOutcome>>()};
    };
    pages.status = [weak](const RefType&) {
        auto shared = weak.lock();
        if (!shared) throw InternalError("status of a finished session");
        std::lock_guard lock(shared->mutex);
        // Each call gives a separate slot already holding a copy of the status, so one reader
        // taking the value does not empty it for another.
        return std::make_shared<OneSlot<StatusOutcome>>(*shared->status);
    };
    pages.page = [](const RefType&, const Uri&, const MaybeParams&) -> PageResult {
        throw InternalError("this fake session processes no pages");
    };
    pages.install(ref);
    ConnectionType connection;
    connection.cookie = std::move(cookie);
    connection.useragent = "test-agent";
    connection.baseuri = base_uri();
    connection.lastdone = std::make_shared<Cell<TimePoint>>(Clock::now());
    connection.connkind = "s";
    ref.otherstuff = OtherRefStuff{std::move(connection), session_};
    ref.state_ok = state_ok;
    ref.globalstuff = global_;
    return ref;
}

void FakeSession::set_status(const Json& status) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->status = std::make_shared<const StatusOutcome>(status);
    }
    // Set after the lock is released. The last good status and the one in Shared agree after this
    // call.
    session_->apistatus_good.set(status);
}

// Only the current status becomes a failure; apistatus_good keeps the last good one.
void FakeSession::fail_status(std::exception_ptr failure) {
    std::lock_guard lock(shared_->mutex);
    shared_->status = std::make_shared<const StatusOutcome>(std::move(failure));
}

void FakeSession::set_handler(Handler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
}

// A base for resolving paths. The built-in answers come from memory, not from this address.
Uri FakeSession::base_uri() { return mkuri("http://127.0.0.1:1/"); }

PageTriple FakeSession::page_from(const std::string& path, std::string body) {
    auto uri = resolve_uri(mkuri(path), base_uri());
    if (!uri) throw InternalError("unresolvable fake page path " + path);
    return PageTriple{std::move(body), *uri, {}};
}

std::vector<FakeRequest> FakeSession::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

void FakeSession::clear_requests() {
    std::lock_guard lock(shared_->mutex);
    // The handler, the stored action bar and its count stay as they are.
    shared_->requests.clear();
}

std::string FakeSession::actionbar() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->actionbar;
}

void FakeSession::set_actionbar(std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->actionbar = std::move(text);
}

int FakeSession::actionbar_stores() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->actionbar_stores;
}

void FakeSession::statedb_enqueue(DbAction action) {
    // The file name is worked out in the calling thread, so a failed status throws here and
    // nothing is queued.
    shared_->statedbs.with_file(shared_->statedb_file(), std::move(action));
}

std::vector<DbRow> FakeSession::statedb_query(const std::string& sql) {
    using Rows = Outcome<std::vector<DbRow>>;
    // Shared with the action: it may still be inside put when take has returned here.
    auto box = std::make_shared<OneSlot<Rows>>();
    // An SQL error is captured and raised in the caller by get. Do not call this from an action on
    // the same queue, as it would wait for itself.
    statedb_enqueue([box, sql](SqliteDb& db) { box->put(Rows::capture([&] { return db_query(db, sql); })); });
    return box->take().get();
}

std::string FakeSession::statedb_path() const { return path_for_kind("state", shared_->statedb_file()); }

void FakeSession::drain_statedb() {
    // Waits at most two minutes and throws if the queue is not done, whereas the destructor goes
    // on without an error.
    if (!shared_->statedbs.drain(std::chrono::minutes(2))) throw std::runtime_error("state database queue stuck");
}

}  // namespace grumvale::test
