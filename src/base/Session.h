#pragma once
// The records of a session: what the server keeps per game session, and what a request context reads
// and writes of it (status loads, loaded state, database queues). Apart from the request context
// because they hold JSON values and locks, which a file that only passes a context along does not need.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Cell.h"
#include "base/Context.h"
#include "base/InFlightCount.h"
#include "base/OneSlot.h"
#include "base/OrderedTurns.h"
#include "base/ThreadAnnotations.h"
#include "base/Types.h"

namespace grumvale {

struct SessionDataType {
    Cell<StatusSlot> apistatus_mv;                      // slot of the current status load
    Cell<std::optional<StatusOutcome>> apistatus_last;  // outcome of the last finished load
    Cell<std::optional<Json>> apistatus_good;           // status of the last successful load
    // Queues for the worker of the page-load database of the character and ascension the status names.
    std::function<void(const Json& status, DbAction)> with_logdb;
    std::function<void(const RefType&, DbAction)> with_statedb;  // queue for the state db worker
    // The session's state database actions queued and not run yet: a page's answer waits until its
    // scripts' state writes are stored, and only when some are still queued.
    std::shared_ptr<InFlightCount> state_actions = std::make_shared<InFlightCount>();
    // The deadline of the session's page while it has its turn, none between pages: every game request
    // made meanwhile through the session's page channel ends by it, those of scripts included (a
    // script's functions keep the context of the page that made the script, not the current one).
    Cell<std::optional<PageDeadline>> page_deadline;
    // The session's page-load rows reach their database in the order their pages were queued, though
    // each waits on a thread of its own for the status behind its page.
    OrderedTurns row_order;
    // Serialises every read-modify-write of the session's loaded state: scripts on other threads
    // write state too. No database action takes it (one worker serves every session of a character,
    // so a worker that waited for one session's lock would stall them all).
    Mutex state_lock;
    Cell<std::shared_ptr<const LuaInstanceMap>> lua_instances{std::make_shared<const LuaInstanceMap>()};
    Cell<std::optional<std::string>> stored_state;  // summary of the last server copy stored

    // True for one caller only, and only while no status load has finished: that caller loads the
    // session's first status into the current slot (two first loads would both fill the one slot).
    bool claim_first_status_load() {
        if (apistatus_last.get()) return false;
        return !first_status_claimed_.exchange(true);
    }

    // The loaded state, empty until loaded: read whole at any time; replaced only under state_lock,
    // as the last step of a read-modify-write.
    std::shared_ptr<const LoadedState> loaded_state() const { return loaded_state_.get(); }
    void set_loaded_state(std::shared_ptr<const LoadedState> state) REQUIRES(state_lock) {
        loaded_state_.set(std::move(state));
    }

private:
    Cell<std::shared_ptr<const LoadedState>> loaded_state_;
    std::atomic<bool> first_status_claimed_{false};
};

struct ServerSessionType {
    ConnChan when_connchan;  // chat and favicon requests
    ConnChan seq_connchan;   // page requests and bot mode
    std::shared_ptr<Cell<TimePoint>> when_lastdone;
    std::shared_ptr<Cell<TimePoint>> seq_lastdone;
    SessionData sessdata;
};


// Queues the action for the worker of the page-load database of the character and ascension the
// status names.
void ref_with_logdb(const RefType& ref, const Json& status, DbAction action);
// Queues the action for the session's state database worker.
void ref_with_statedb(const RefType& ref, DbAction action);

}  // namespace grumvale
