#pragma once
// The upload of a parsed ascension log: the log-parse script runs over the temporary copy of the
// log, its JSON is kept under "logs/parsed/" and posted to the log-upload service, and the answer
// is the page that links to the uploaded log.
#include <optional>
#include <string>
#include <string_view>

#include "base/Types.h"
#include "script/LogParse.h"

namespace grumvale {

// The log-upload service's base URL (scheme and host), and its placeholder default.
inline constexpr const char* kLogUploadUrlSetting = "GRUMVALE_LOG_UPLOAD_URL";
inline constexpr const char* kLogUploadUrlDefault = "http://logs.example";
std::string log_upload_base();

// The bytes in the gzip format with default parameters.
std::string gzip_bytes(std::string_view bytes);
// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// The upload form's fields in the order the service expects.
Params upload_form(const lua::LogInfo& info, const std::string& json);
// The log id in the service's reply: the 40 lower-case letters and digits of its only "logid: "
// line; nothing when there is none or more than one.
std::optional<std::string> log_id_in_reply(std::string_view reply);
// The console form of a LogInfo (or its absence), the key hash masked: it is a credential.
std::string show_log_info(const std::optional<lua::LogInfo>& info);

// Parses the database at the path with the log-parse script, writes the parsed log of the file stem
// and uploads it; the result page (HTML on success, one line of text otherwise).
std::string upload_parsed_log(const std::string& db_path, const std::string& stem);

}  // namespace grumvale
