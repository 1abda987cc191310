/*
 * Turns a failure's kind and fields into an exception whose display text is composed once, in the
 * constructor, so what() only hands out stored characters. The free functions fill the fields
 * their kind uses and leave the others empty. A wrapped exception is rendered by
 * display_exception, which rethrows it to reach its text, so a nested GrumvaleException
 * contributes its own display text.
 */
#include "base/Error.h"

#include <utility>

namespace grumvale {

GrumvaleException::GrumvaleException(Kind kind, std::string message, Uri uri, std::exception_ptr cause)
    : kind_(kind), message_(std::move(message)), uri_(std::move(uri)), cause_(std::move(cause)) {
    // The parameters have been moved from by now, so the text is built from the members. A kind
    // without a case here would get an empty display text.
    switch (kind_) {
    case Kind::UrlMismatchException:
        display_ = "Error loading URL: " + message_ + ", received: " + uri_.display();
        break;
    case Kind::NotLoggedInException: display_ = "Not logged in"; break;
    case Kind::InValhallaException: display_ = "In valhalla"; break;
    case Kind::ApiPageException: display_ = "Error loading API: " + message_; break;
    case Kind::HttpRequestException:
        // Shows only the path of the request URI. A null cause gives "(exception: )".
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
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        // Reached for thrown values not derived from std::exception, such as throw 42.
        return "unknown exception";
    }
}

}  // namespace grumvale
