/*
 * Runs one script against the game without a browser, by building by hand what the server would
 * otherwise supply. Credentials are checked before anything else; then come a session, a login
 * whose cookie goes into the context, and make_ref, which attaches the page functions and loads
 * status and state. The script then runs on that context, and its queued log lines are drained at
 * the end. Session, cookie and context all use the same built-in server address.
 */
#include "proxy/BotMode.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/Log.h"
#include "base/Platform.h"
#include "base/Util.h"
#include "game/Requests.h"
#include "proxy/ContextBuilding.h"
#include "proxy/Startup.h"
#include "script/Runners.h"

namespace grumvale {

namespace {

// Upper-case digits fail too, so a hash pasted in capitals is refused before any login is tried.
bool is_md5_hex(const std::string& text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A database function of a session without databases: whatever uses it fails with the text.
// Not a GrumvaleException: nothing on the way is meant to catch it as one of the game's failures.
WithDbFile no_database(const char* text) {
    // The session can be built with this function, since the throw comes only when it is called.
    // The lambda keeps the bare pointer, so the text must outlive the session; string literals do.
    return [text](const std::string&, DbAction) { throw std::runtime_error(text); };
}

}  // namespace

BotCredentials bot_credentials(const std::optional<std::string>& loginname,
                               const std::optional<std::string>& password_hash) {
    const bool no_login = !loginname || loginname->empty();
    const bool no_hash = !password_hash || password_hash->empty();
    std::string missing;
    if (no_login) missing = kBotLoginSetting;
    // With both settings absent the list reads "GRUMVALE_BOT_LOGIN and GRUMVALE_BOT_PASSWORD_MD5";
    // with only the hash absent it has no leading " and ". An empty list means that both values
    // are present, which the dereferences further down depend on.
    if (no_hash) missing += std::string(no_login ? " and " : "") + kBotPasswordHashSetting;
    if (!missing.empty())
        throw InternalError(std::string("bot mode needs the login name in ") + kBotLoginSetting +
                            " and the MD5 of the password in " + kBotPasswordHashSetting + "; not set: " + missing);
    if (!is_md5_hex(*password_hash))
        throw InternalError(std::string(kBotPasswordHashSetting) +
                            " must be the MD5 of the password as 32 lower-case hexadecimal digits");
    return BotCredentials{*loginname, *password_hash};
}

std::string bot_user_agent(const std::string& script_path) {
    return version_id() + " (" + platform_name() + ") BotScript/0.1 (" + script_path + ")";
}

RefType bot_context(const LogChannels& channels, const ServerSessionType& session, std::optional<std::string> cookie,
                    const Uri& baseuri, const std::string& useragent) {
    ConnectionType connection;
    connection.cookie = std::move(cookie);
    connection.useragent = useragent;
    connection.baseuri = baseuri;
    // The sequential pair of the session, its last-done mark and its channel, is taken together
    // here, as the bot's requests go one after the other.
    connection.lastdone = session.seq_lastdone;
    connection.connkind = "b";
    connection.connchan = session.seq_connchan;

    RefType ref;
    ref.logstuff.logchan = channels.droplogchan;
    ref.logstuff.httplogchan = channels.logchan;
    ref.otherstuff = OtherRefStuff{std::move(connection), session.sessdata};
    // State counts as unusable until make_ref has loaded it; while this is false,
    // read_session_state returns nothing instead of looking for a loaded state.
    ref.state_ok = false;
    ref.globalstuff = channels.global;
    ref.skip_printer = false;
    return ref;
}

void run_bot_mode(const std::string& script_path) {
    const BotCredentials credentials = bot_credentials(lookup_env(kBotLoginSetting), lookup_env(kBotPasswordHashSetting));
    // The built-in game server, whatever GRUMVALE_SERVER says: bot mode has no browser to follow it.
    const std::string& server = default_game_server();
    const std::optional<Uri> baseuri = parse_absolute_uri(server);
    if (!baseuri) throw InternalError("The built-in game server address is not an absolute URI: " + server);

    LogChannels channels = log_channels();
    auto session = new_server_session(server, no_database("dblogstuff"), no_database("statestuff"));
    const std::string useragent = bot_user_agent(script_path);
    std::optional<std::string> cookie =
        login_with_challenge(useragent, *baseuri, credentials.loginname, credentials.password_hash);
    // A failed status or state load does not stop the bot: make_ref prints it and leaves state_ok
    // false, and the script still starts.
    RefType ref = make_ref(bot_context(channels, *session, std::move(cookie), *baseuri, useragent));
    lua::run_bot_script(ref, script_path);
    // The bot's http-log lines are written before the process ends.
    drain_log_channel(channels.logchan);
}

}  // namespace grumvale
