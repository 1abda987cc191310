#pragma once
// The one exception type of the program: each case with its fields and its display text.
#include <exception>
#include <string>

#include "base/Uri.h"

namespace grumvale {

class GrumvaleException : public std::exception {
public:
    enum class Kind {
        UrlMismatchException = 0,
        NotLoggedInException,
        InValhallaException,
        ApiPageException,
        HttpRequestException,
        StateException,
        InternalError,
        LuaError,
        NetworkError,
    };

    Kind kind() const { return kind_; }
    // The message of the cases that carry one; the requested URL of UrlMismatchException.
    const std::string& message() const { return message_; }
    // The received URI of UrlMismatchException, the request URI of HttpRequestException.
    const Uri& uri() const { return uri_; }
    // The caught exception of HttpRequestException.
    const std::exception_ptr& cause() const { return cause_; }
    const char* what() const noexcept override { return display_.c_str(); }

    friend GrumvaleException UrlMismatchException(std::string requested, Uri received);
    friend GrumvaleException NotLoggedInException();
    friend GrumvaleException InValhallaException();
    friend GrumvaleException ApiPageException(std::string message);
    friend GrumvaleException HttpRequestException(Uri request, std::exception_ptr caught);
    friend GrumvaleException StateException();
    friend GrumvaleException InternalError(std::string message);
    friend GrumvaleException LuaError(std::string message);
    friend GrumvaleException NetworkError(std::string message);

private:
    GrumvaleException(Kind kind, std::string message, Uri uri, std::exception_ptr cause);
    Kind kind_;
    std::string message_;
    Uri uri_;
    std::exception_ptr cause_;
    std::string display_;
};

GrumvaleException UrlMismatchException(std::string requested, Uri received);
GrumvaleException NotLoggedInException();
GrumvaleException InValhallaException();
GrumvaleException ApiPageException(std::string message);
GrumvaleException HttpRequestException(Uri request, std::exception_ptr caught);
GrumvaleException StateException();
GrumvaleException InternalError(std::string message);
GrumvaleException LuaError(std::string message);
GrumvaleException NetworkError(std::string message);

// The display text of any caught exception: what() of standard ones (and so of ours).
std::string display_exception(const std::exception_ptr& e);

}  // namespace grumvale
