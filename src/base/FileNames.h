#pragma once
// Every file and folder name the program uses, and the check that a name made from outside text (a
// character name) stays inside its folder. Paths of the working directory are relative to it;
// folders of the data directory are relative to the data directory.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Working directory

// Its presence says the proxy was started in its own folder.
inline constexpr const char* kProcessPageScript = "scripts/process-page.lua";
// Every ".lua" file in it is loaded as a custom script.
inline constexpr const char* kCustomAutoloadFolder = "scripts/custom-autoload";
// The folders made at start, in order, when the scripts are found.
inline constexpr std::array<const char*, 9> kWorkingFolders = {
    "cache", "cache/data", "cache/files", "logs", "logs/chat", "logs/scripts", "logs/info", "logs/parsed",
    kCustomAutoloadFolder};

// The text logs and their folder.
inline constexpr const char* kInfoLogFolder = "logs/info/";
inline constexpr const char* kFilesDownloadedLog = "files-downloaded.txt";
inline constexpr const char* kTimingLog = "timing-log.txt";
inline constexpr const char* kLuaLog = "lua-log.txt";
inline constexpr const char* kHttpLog = "http-log.txt";

// Downloaded data files, and the two stamps of the daily update: the last success and the last try.
inline constexpr const char* kDataFilesFolder = "cache/files/";
inline constexpr const char* kLastUpdateStamp = "cache/data/last_update";
inline constexpr const char* kLastAttemptStamp = "cache/data/last_attempt";

// The log-parse script, and where parsed logs are kept: prefix + file stem + suffix.
inline constexpr const char* kParseLogScript = "scripts/parselog.lua";
inline constexpr const char* kParsedLogPrefix = "logs/parsed/parsed-log-";
inline constexpr const char* kParsedLogSuffix = ".json";

// The one copy of an ascension log that a log parse works on.
inline constexpr const char* kTempLogparseDb = "cache/files/temp-logparse-file.sqlite3";

// Answers kept for a look by hand when they could not be read.
inline constexpr const char* kInvalidApiResultFile = "DEBUG-invalid-api-result.json";
inline constexpr const char* kInvalidActionbarDataFile = "DEBUG-invalid-actionbar-data.json";

// ---------------------------------------------------------------------------------------------
// Data directory

// The data directory when none is set: this folder in the home directory.
inline constexpr const char* kDefaultDataFolder = ".grumvale";
// The folders of the database kinds "sqlite3 log", "sqlite3 chatlog" and "state".
inline constexpr const char* kPageLoadDbFolder = "logs/raw/";
inline constexpr const char* kChatLogDbFolder = "logs/chat/";
inline constexpr const char* kStateFolder = "state/";

inline constexpr const char* kChatLogFileName = "chat-log.sqlite3";

// The file names made from a character name, which comes from the game. A name that would make the
// file leave its folder is refused with InternalError naming the name and the reason, before anything
// is opened, queued or removed.
//
// The page-load database of one character's ascension: name + "-" + ascension + ".ascension-log.sqlite3".
std::string pageload_db_file_name(const std::string& character_name, std::int64_t ascension_number);
// The state database of one character: "character-" + name + ".state.sqlite3".
std::string state_db_file_name(const std::string& character_name);
// The chat state file of one character: "chat-" + name + ".state".
std::string chat_state_file_name(const std::string& character_name);

// Why a file name would not stay in the folder it is put in (a "/" or NUL byte in it, or empty, "."
// or ".."), or null when it stays. The one statement of the rule.
const char* leaves_folder_reason(std::string_view file_name);
bool stays_in_folder(std::string_view file_name);
// Raises InternalError "<what> <name shown>: <reason>" when the file name would leave its folder.
void require_stays_in_folder(std::string_view file_name, const std::string& what);

}  // namespace grumvale
