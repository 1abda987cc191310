#pragma once
// URIs as the game and the browser hand them to us: parsed by the generic syntax (uriparser), kept as
// their components so that every text form is exact, and resolved against a base where needed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Types.h"

namespace grumvale {

// A parsed URI reference. Components keep their delimiters so that concatenating them in order gives
// the text back: scheme "http:", userinfo "user:pw@", port ":8080", query "?a=1", fragment "#x".
struct Uri {
    std::string scheme;
    bool has_authority = false;
    std::string userinfo;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;

    // The whole text as parsed.
    std::string text() const;
    // The display form: the text with a password in the user information replaced by "...".
    std::string display() const;
    // Host and port text as the authority names them ("host" or "host:port").
    std::string host_and_port() const { return host + port; }
    // The port number, if the authority names one.
    std::optional<int> port_number() const;
    // Path and query, as a request for the same server would carry them ("/" for an empty path).
    std::string path_and_query() const;
    bool is_absolute() const { return !scheme.empty(); }

    bool operator==(const Uri&) const = default;
};

// Parses a URI reference (absolute URI or relative reference); nothing for text that is not one.
std::optional<Uri> parse_uri_reference(std::string_view text);
// Parses an absolute URI (with a scheme); nothing otherwise.
std::optional<Uri> parse_absolute_uri(std::string_view text);
// Resolves a reference against an absolute base (RFC 3986 section 5); nothing when it cannot be resolved.
std::optional<Uri> resolve_uri(const Uri& reference, const Uri& base);

// Form encoding: unreserved characters stay, a blank becomes "+", every other byte %XX (upper case).
std::string form_encode(std::string_view text);
// Pairs as name=value joined by "&", each side form-encoded.
std::string form_encode_pairs(const FormPairs& pairs);
// Form decoding: "+" is a blank, "%" with two hexadecimal digits is that byte, anything else stays.
std::string form_decode(std::string_view text);
// The number of pairs form_decode_pairs makes of the text: none for an empty text, else one more
// than the text has "&". Counted without decoding, so a bound can be checked first.
std::size_t form_field_count(std::string_view text);
// Splits "a=1&b=x+y" into decoded pairs in order; a pair without "=" has an empty value. The pairs are
// decoded in place into memory set aside once for all of them.
FormPairs form_decode_pairs(std::string_view text);

}  // namespace grumvale
