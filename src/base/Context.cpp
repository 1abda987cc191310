#include "base/Context.h"

#include "base/Util.h"

namespace grumvale {

GrumvaleException::GrumvaleException(Kind kind, std::string message, Uri uri, std::exception_ptr cause)
    : kind_(kind), message_(std::move(message)), uri_(std::move(uri)), cause_(std::move(cause)) {
    switch (kind_) {
    case Kind::UrlMismatchException:
        display_ = "Error loading URL: " + message_ + ", received: " + uri_.display();
        break;
    case Kind::NotLoggedInException: display_ = "Not logged in"; break;
    case Kind::InValhallaException: display_ = "In valhalla"; break;
    case Kind::ApiPageException: display_ = "Error loading API: " + message_; break;
    case Kind::HttpRequestException:
        display_ = "Network connection error while loading " + uri_.path + " (exception: " +
                   display_exception(cause_) + ")";
        break;
    case Kind::StateException: display_ = "Error loading state"; break;
    case Kind::InternalError: display_ = "Internal error: " + message_; break;
    case Kind::LuaError: display_ = "Lua error: " + message_; break;
    case Kind::NetworkError: display_ = "Network error: " + message_; break;
    }
}

using K = GrumvaleException::Kind;

GrumvaleException UrlMismatchException(std::string requested, Uri received) {
    return GrumvaleException(K::UrlMismatchException, std::move(requested), std::move(received), nullptr);
}
GrumvaleException NotLoggedInException() { return GrumvaleException(K::NotLoggedInException, {}, {}, nullptr); }
GrumvaleException InValhallaException() { return GrumvaleException(K::InValhallaException, {}, {}, nullptr); }
GrumvaleException ApiPageException(std::string message) {
    return GrumvaleException(K::ApiPageException, std::move(message), {}, nullptr);
}
GrumvaleException HttpRequestException(Uri request, std::exception_ptr caught) {
    return GrumvaleException(K::HttpRequestException, {}, std::move(request), std::move(caught));
}
GrumvaleException StateException() { return GrumvaleException(K::StateException, {}, {}, nullptr); }
GrumvaleException InternalError(std::string message) {
    return GrumvaleException(K::InternalError, std::move(message), {}, nullptr);
}
GrumvaleException LuaError(std::string message) {
    return GrumvaleException(K::LuaError, std::move(message), {}, nullptr);
}
GrumvaleException NetworkError(std::string message) {
    return GrumvaleException(K::NetworkError, std::move(message), {}, nullptr);
}

std::string display_exception(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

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

Cell<std::shared_ptr<const LoadedState>>& loaded_state_ref(const RefType& ref) {
    if (!ref.state_ok) throw InternalError("Invalid state while trying to read");
    return ref_sessiondata(ref)->loaded_state;
}

std::optional<std::string> ref_session_id(const RefType& ref) {
    return session_id_of_cookie(ref_connection(ref).cookie);
}

}  // namespace grumvale
