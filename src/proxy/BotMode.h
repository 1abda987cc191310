#pragma once
// Bot mode: logs in to the game server without a browser (challenge login), builds one request
// context by hand and runs one script against the game. The session has no page-load or state
// database: both are stand-ins that fail. Used by the entry (main.cpp).
#include <optional>
#include <string>

#include "base/Context.h"
#include "proxy/Server.h"

namespace grumvale {

// The bot's credentials come from the environment only: on the command line other local users
// could read them. Neither is ever printed.
inline constexpr const char* kBotLoginSetting = "GRUMVALE_BOT_LOGIN";
inline constexpr const char* kBotPasswordHashSetting = "GRUMVALE_BOT_PASSWORD_MD5";

struct BotCredentials {
    std::string loginname;
    std::string password_hash;  // hexadecimal MD5 of the password, 32 lower-case digits
};

// The credentials from the two settings' values (absent when unset). InternalError, naming the
// settings and never their values, when one is absent or empty or the hash is not 32 lower-case
// hexadecimal digits.
BotCredentials bot_credentials(const std::optional<std::string>& loginname,
                               const std::optional<std::string>& password_hash);

// version_id " (linux) BotScript/0.1 (" script path as given ")".
std::string bot_user_agent(const std::string& script_path);

// The context the bot script's first step starts from: timing, script and page-load lines go to
// the discard channel, http-log lines to the log writer; kind "b" on the session's sequential
// channel; processing functions unset until make_ref attaches them.
RefType bot_context(const LogChannels& channels, const ServerSessionType& session, std::optional<std::string> cookie,
                    const Uri& baseuri, const std::string& useragent);

// The whole of bot mode for the script at the path: credentials first (so nothing is sent without
// them), then the log channels, the session, the login, make_ref and the script. Every failure is
// raised to the caller.
void run_bot_mode(const std::string& script_path);

}  // namespace grumvale
