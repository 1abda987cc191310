#include "base/Session.h"

namespace grumvale {

void ref_with_logdb(const RefType& ref, const Json& status, DbAction action) {
    ref_sessiondata(ref)->with_logdb(status, std::move(action));
}

void ref_with_statedb(const RefType& ref, DbAction action) {
    ref_sessiondata(ref)->with_statedb(ref, std::move(action));
}

}  // namespace grumvale
