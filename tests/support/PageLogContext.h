#pragma once
// A context as the page pipeline has it when it writes a page-load row, built by hand for the page-load
// log's tests and benchmarks.
#include <memory>
#include <string>

#include "base/Context.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "store/PageLoadLog.h"
#include "support/DbWorker.h"

namespace grumvale::test {

// Valid state, Bob's (ascension 3, day 12) with the loaded sets, on a sequential ("s") connection with
// the cookie; its session's rows go to the worker's database, whose page-load table this creates.
inline RefType page_log_context(DbWorker& logdb, const StateSets& loaded, const std::string& cookie) {
    logdb.enqueue([](SqliteDb& db) { create_pageloads_table(db); });
    auto session = std::make_shared<SessionDataType>();
    session->with_logdb = logdb.with_log_db();
    {
        MutexLock lock(session->state_lock);
        session->set_loaded_state(std::make_shared<const LoadedState>(LoadedState{{"Bob", 3, 12, "sid"}, loaded}));
    }
    ConnectionType connection;
    connection.cookie = cookie;
    connection.connkind = "s";
    RefType ref;
    ref.globalstuff = std::make_shared<GlobalRefStuff>();
    ref.otherstuff = OtherRefStuff{connection, session};
    ref.state_ok = true;
    return ref;
}

}  // namespace grumvale::test
