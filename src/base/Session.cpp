#include "base/Session.h"

namespace grumvale {

void ref_with_logdb(const RefType& ref, const Json& status, DbAction action) {
    ref_sessiondata(ref)->with_logdb(status, std::move(action));
}

void ref_with_statedb(const RefType& ref, DbAction action) {
    const SessionData& session = ref_sessiondata(ref);
    // Counted from here until the action has run, or has been dropped unrun.
    auto counted = std::make_shared<InFlightCount::Held>(session->state_actions);
    session->with_statedb(ref, [action = std::move(action), counted](SqliteDb& db) { action(db); });
}

}  // namespace grumvale
