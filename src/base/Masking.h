#pragma once
// Every value that must never reach a log, the console or a stored row is masked here: password
// and shutdown-key fields of forms and queries, and cookie values.
#include <string>
#include <string_view>

#include "base/Types.h"
#include "base/Uri.h"

namespace grumvale {

// What a masked value is written as.
inline constexpr std::string_view kMaskedValue = "********";

// Whether a form or query field of that (decoded) name holds a secret: exactly "password" or
// "secretkey".
bool is_secret_field(std::string_view name);

// The pairs with the value of every secret field replaced by kMaskedValue.
Params mask_password_fields(const Params& params);
MaybeParams mask_password_fields(const MaybeParams& params);

// The URI's display form (password of the user information hidden) with the value of every secret
// field of its query replaced by kMaskedValue; the rest of the text as it was.
std::string masked_display(const Uri& uri);

// Cookie text for logs and the console: names kept, every value masked ("a=********; b=********").
std::string mask_cookie_text(std::string_view cookie);
// A "Set-Cookie" value for logs: the value of its name=value pair masked, the attributes kept.
std::string mask_set_cookie(std::string_view value);

}  // namespace grumvale
