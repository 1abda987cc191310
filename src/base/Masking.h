#pragma once
// Every value that must never reach a log, the console or a stored row is masked here: password
// and shutdown-key fields of forms and queries, the shutdown key wherever it shows, and cookie values.
// The log forms here also bound what a logged field may cost: any page may make the browser send us a
// form, so a name or value is logged as a prefix with its length.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

// What a masked value is written as.
inline constexpr std::string_view kMaskedValue = "********";
// Longest name or value of a form or query field that a log shows whole: the game's own fields are
// far shorter, and a longer one is shown as this many bytes and its full length.
inline constexpr std::size_t kMaxLoggedFieldBytes = 1024;

// Whether a form or query field of that (decoded) name holds a secret: a name that contains
// "password" ("oldpassword", "newpassword", ...) or that is "secretkey", in any case of letters.
bool is_secret_field(std::string_view name);

// The shutdown key of this process, masked from now on wherever it shows in a logged URI, URI text or
// field, in any case of letters. Set once at start, before any request. Thread-safe.
void set_masked_shutdown_key(std::string key);

// A field's name or value as a log shows it: whole up to kMaxLoggedFieldBytes, else that many bytes
// followed by "...(N bytes)" with its full length N.
std::string bounded_field(std::string_view text);

// The pairs with the value of every secret field (and every value that holds the shutdown key)
// replaced by kMaskedValue; the rest as it was.
Params mask_password_fields(const Params& params);
MaybeParams mask_password_fields(const MaybeParams& params);

// The pairs as every log line and stored row shows them: masked as above, and each name and value
// bounded by bounded_field.
Params logged_fields(const Params& params);
MaybeParams logged_fields(const MaybeParams& params);

// The URI's display form (password of the user information hidden) with the value of every secret
// field of its query replaced by kMaskedValue, each field's name and value bounded as a logged field
// (the "...(N+bytes)" mark form-encoded) and the shutdown key masked wherever it shows.
std::string masked_display(const Uri& uri);
// The same for a URI that is only at hand as text; text that is no URI reference is masked and
// bounded by the same rules, its query taken from the first "?".
std::string masked_uri_text(std::string_view text);

// Cookie text for logs and the console: names kept, every value masked ("a=********; b=********").
std::string mask_cookie_text(std::string_view cookie);
// A "Set-Cookie" value for logs: the value of its name=value pair masked, the attributes kept.
std::string mask_set_cookie(std::string_view value);

}  // namespace grumvale
