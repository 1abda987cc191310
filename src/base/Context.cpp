/*
 * Turns a request context into page loads, status slots and session state, checking that each
 * optional part is set before use and raising InternalError otherwise; page calls go through the
 * context's page source, and the blocking forms are the queueing forms finished at once.
 */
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
    // Reached only by a value outside the enumerators, such as one cast from an integer.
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

namespace {

const PageSource& page_source(const RefType& ref) {
    const ProcessingRefStuff& processing = ref.processing();
    // A set processingstuff can still hold a null source, so this is checked separately.
    if (!processing.source) throw InternalError("processingstuff without page functions");
    return *processing.source;
}

}  // namespace

PageResult ref_processpage(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    // The temporary handle lives until the full expression ends, so it outlasts finish().
    return ref_queue_page(ref, uri, form)->finish();
}

QueuedPage ref_queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return page_source(ref).queue_page(ref, uri, form);
}

FetchedPage ref_fetchpage(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) {
    return ref_queue_fetch(ref, uri, form, reload)->finish();
}

QueuedFetch ref_queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) {
    return page_source(ref).queue_fetch(ref, uri, form, reload);
}

StatusSlot ref_statusfunc(const RefType& ref) { return page_source(ref).status_slot(ref); }

SessionDataType& loaded_state_ref(const RefType& ref) {
    // Tested before the session is looked up, so a context lacking both reports the invalid state.
    if (!ref.state_ok) throw InternalError("Invalid state while trying to read");
    return *ref_sessiondata(ref);
}

}  // namespace grumvale
