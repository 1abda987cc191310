#pragma once
// The daily refresh of the game data files: whether one is due (the two stamp files and their
// cadence), the downloads into "cache/files/", the run of the data-file script, and the stamps that
// record the outcome. Started at server start and behind every page request; all but the due calls
// return at once, and only one update runs in the process at a time.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Types.h"

namespace grumvale {

// A successful update stays fresh for a day; a try (failed or not) blocks the next one for two hours.
inline constexpr std::chrono::seconds kDataFileUpdateInterval{86400};
inline constexpr std::chrono::seconds kDataFileAttemptInterval{7200};
// The largest body stored as a data file; a longer answer fails the update.
inline constexpr std::size_t kMaxDataFileBytes = 64 * 1024 * 1024;

// The source settings and their placeholder defaults. Bases end in "/" and get the file name appended.
inline constexpr const char* kDatafileClientBaseSetting = "GRUMVALE_DATAFILE_CLIENT_BASE";
inline constexpr const char* kDatafileClientMainSetting = "GRUMVALE_DATAFILE_CLIENT_MAIN";
inline constexpr const char* kDatafileFaxbotSetting = "GRUMVALE_DATAFILE_FAXBOT";
inline constexpr const char* kDatafileUserscriptBaseSetting = "GRUMVALE_DATAFILE_USERSCRIPT_BASE";
inline constexpr const char* kDatafileCommunityBaseSetting = "GRUMVALE_DATAFILE_COMMUNITY_BASE";

// The contents of a stamp file: the program version that wrote it and a time.
struct DataFileStamp {
    std::string version;
    TimePoint time;
};

// ("grumvale/<version>",2026-12-17 06:30:05.25 UTC): no line end.
std::string show_stamp(const DataFileStamp& stamp);
// Exactly that form, optionally followed by one line feed; anything else (such as "failed") is no stamp.
std::optional<DataFileStamp> read_stamp(std::string_view text);
// An age in seconds with its fraction and "s": "90061.502345s", "-3.5s", "7200s".
std::string show_age(Clock::duration age);

// Whether a stamp of this version is younger than the interval at `now` (a future stamp is young).
bool stamp_is_fresh(const std::optional<DataFileStamp>& stamp, TimePoint now, Clock::duration interval);

// Every source URL in download order, read from the settings now.
std::vector<std::string> data_file_urls();

// Fetches the URL (no cookie, version_id as user agent, no redirects) and stores the body and a line
// feed whole as "cache/files/<last path segment>". A status other than 2xx or a body past
// kMaxDataFileBytes fails it and leaves the old file in place.
void download_data_file(const std::string& url);

// One check at `now` and, when due, one update. Update failures are printed and stamped "failed";
// a stamp file that cannot be read or written fails the call. Returns at once while another update
// runs in this process.
void update_data_files(TimePoint now);
// Whether update_data_files at `now` would do anything at all (print, stamp or update): false while an
// update runs or while the stamps say none is due; true when a stamp cannot be read (the update
// reports it). Lets a caller skip starting a thread for a check that returns at once.
bool data_file_check_due(TimePoint now) noexcept;
// update_data_files with the clock's time. The page pipeline starts it for every page request as
// fork_labelled("proxy:updatedatafiles", update_data_files_now) and does not wait.
void update_data_files_now();

}  // namespace grumvale
