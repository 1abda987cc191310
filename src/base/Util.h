#pragma once
// Small helpers every subsystem uses: URIs, value readers, version texts, MD5, regular-expression
// groups, the session id, environment lookup, query parameters and the custom autoload list.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

struct RefType;

// Parses a URI reference the program built itself or got from the game; InternalError otherwise.
Uri mkuri(std::string_view text);

// Reads one whole integer: leading blanks allowed, then an optional "-" and digits, then nothing or
// exactly one line feed. Anything else (or a value beyond 64 bits) gives nothing.
std::optional<std::int64_t> read_maybe_integer(std::string_view text);
// The same for a floating-point number in its ordinary text form.
std::optional<double> read_maybe_double(std::string_view text);
// As read_maybe_integer, or InternalError
// "read_e error: for type Maybe Integer: (<quoted text>,Nothing)".
std::int64_t read_e_integer(std::string_view text);

const std::string& grumvale_version();  // "3.9-prebeta-duzavozu"
std::string version_id();               // "grumvale/" + the version
// The query field that names this client to the game: "for=grumvale+<version>+by+Quarnel".
std::string client_tag();

// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

// Every non-overlapping match of the POSIX extended pattern, leftmost-longest, single-line ("." also
// matches a line feed, "^" and "$" only at the ends); each match as its groups (1 onwards), a group
// that took no part giving the empty text. InternalError for a pattern that does not compile.
std::vector<std::vector<std::string>> regex_groups(std::string_view pattern, std::string_view subject);
// Whether the POSIX extended pattern matches anywhere, multi-line ("^" and "$" also at line breaks).
bool regex_matches(std::string_view pattern, std::string_view subject);

// md5_hex of the only PHPSESSID value of the Cookie header; nothing without one or with two.
std::optional<std::string> session_id_of_cookie(const std::optional<std::string>& cookie);
// The session id of the context's cookie.
std::optional<std::string> ref_session_id(const RefType& ref);

// The upstream HTTP proxy setting: a host or host:port; read anew for every plain-HTTP request.
inline constexpr const char* kUseProxyServerSetting = "GRUMVALE_USE_PROXY_SERVER";

// The environment variable's value now; nothing when unset. Guarded: safe beside set_env.
std::optional<std::string> lookup_env(const std::string& name);
// Sets (or with nothing, unsets) an environment variable under the same guard.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The form-decoded pairs of the URI's query; nothing when the URI has no query.
std::optional<Params> uri_params(const Uri& uri);

// The ".lua" files of "scripts/custom-autoload" in directory order, bare names. Throws on I/O errors.
std::vector<std::string> custom_autoload_scripts();

}  // namespace grumvale
