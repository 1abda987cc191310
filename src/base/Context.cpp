#include "base/Context.h"


namespace grumvale {

const char* script_kind_name(ScriptKind kind) {
    switch (kind) {
    case ScriptKind::WHENEVER: return "WHENEVER";
    case ScriptKind::PROCESS: return "PROCESS";
    case ScriptKind::PRINTER: return "PRINTER";
    case ScriptKind::AUTOMATE: return "AUTOMATE";
    case ScriptKind::INTERCEPT: return "INTERCEPT";
    }
    return "?";
}

const ProcessingRefStuff& RefType::processing() const {
    if (!processingstuff) throw InternalError("processingstuff read before it was set");
    return *processingstuff;
}

const OtherRefStuff& RefType::other() const {
    if (!otherstuff) throw InternalError("otherstuff read in a context without a session");
    return *otherstuff;
}

void ref_chatlog_enqueue(const RefType& ref, DbAction action) { ref.globalstuff->chatlog_enqueue(std::move(action)); }

void ref_with_logdb(const RefType& ref, DbAction action) { ref_sessiondata(ref)->with_logdb(ref, std::move(action)); }

void ref_with_statedb(const RefType& ref, DbAction action) {
    ref_sessiondata(ref)->with_statedb(ref, std::move(action));
}

const decltype(ProcessingRefStuff::processpage_fn)& ref_processpage(const RefType& ref) {
    return ref.processing().processpage_fn;
}

const decltype(ProcessingRefStuff::fetchpage_fn)& ref_fetchpage(const RefType& ref) {
    return ref.processing().fetchpage_fn;
}

std::function<Json()> ref_statusfunc(const RefType& ref) { return ref.processing().statusfunc_fn(ref); }

SessionDataType& loaded_state_ref(const RefType& ref) {
    if (!ref.state_ok) throw InternalError("Invalid state while trying to read");
    return *ref_sessiondata(ref);
}

}  // namespace grumvale
