/*
 * Decides from two stamp files whether the data files are due for a refresh, then downloads them,
 * runs the data-file script over them and stamps the result. update_data_files is the way in: it
 * claims a process-wide flag, checks the last update and then the last attempt, and writes the
 * attempt stamp before any download starts. The update stamp is written last, so it vouches for a
 * run in which every step succeeded. Stamps are text written by show_stamp and parsed by
 * read_stamp, and what was parsed is remembered per path behind a mutex, because page threads
 * check them concurrently.
 */
#include "proxy/DataFileUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/Console.h"
#include "base/Error.h"
#include "base/Fd.h"
#include "base/FileNames.h"
#include "base/NoDestructor.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "base/Util.h"
#include "http/Upstream.h"
#include "script/DataFiles.h"

namespace grumvale {
namespace {

// The fifteen data tables of the other client, fetched from one base in this order.
constexpr const char* kClientTables[] = {
    "classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt",  "foldgroups.txt",
    "fullness.txt",    "inebriety.txt",   "items.txt",     "modifiers.txt",  "monsters.txt",
    "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"};
constexpr const char* kUserscripts[] = {"67792.user.js", "68727.user.js"};
constexpr const char* kCommunityFiles[] = {"mallprices.json", "consumable-advgain.json", "zones.json"};

// Set while an update runs: page requests come one after another and must not download together.
std::atomic<bool> update_running{false};

// A variable that is set but empty counts as unset and gives the placeholder.
std::string setting(const char* name, const char* placeholder) {
    std::optional<std::string> value = lookup_env(name);
    return value && !value->empty() ? *value : std::string(placeholder);
}

// Reads `count` decimal digits at `pos`; nothing unless they are all digits.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // `pos` moves only on success, so a failed field leaves the caller where it was. The counts
    // used here are 2 and 4, which an int holds easily.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Steps over the literal only when it matches, which lets read_stamp try an optional part such as
// the fraction and carry on from the same place. `pos` never passes the end of the text, so substr
// cannot throw.
bool expect(std::string_view text, std::size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// The stamp file's text; nothing when there is no such file. Other read failures are raised.
std::optional<std::string> read_stamp_file(const char* path) {
    Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return std::nullopt;
        raise_errno(std::string("opening ") + path);
    }
    return read_all(file.fd(), std::string("reading ") + path);
}

// What a stamp file held when it was last read, with what tells whether it is still the same file
// and content: every page looks at the stamps, and reads them again only when they have changed.
struct ReadStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    std::optional<DataFileStamp> stamp;

    // Size alone would not do, since two stamps often have the same length; inode and both times,
    // down to the nanosecond, catch a replacement of equal size.
    bool same_file(const struct stat& st) const {
        return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
               modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
               changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec;
    }
};

// The lock covers only the map, not the file access, so two threads may both read a changed file;
// each then stores what it found. Text that does not parse is remembered too, as no stamp, and is
// not parsed again until the file changes.
std::optional<DataFileStamp> stamp_in_file(const char* path) {
    static std::mutex mutex;
    static NoDestructor<std::map<std::string, ReadStamp>> read_before;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        raise_errno(std::string("opening ") + path);
    }
    {
        std::lock_guard lock(mutex);
        auto it = read_before->find(path);
        if (it != read_before->end() && it->second.same_file(st)) return it->second.stamp;
    }
    // Looked at before the read: a file replaced meanwhile differs from this next time and is read again.
    std::optional<std::string> text = read_stamp_file(path);
    // A file that vanished after the stat gives no stamp, just as unreadable text does.
    std::optional<DataFileStamp> stamp = text ? read_stamp(*text) : std::nullopt;
    std::lock_guard lock(mutex);
    (*read_before)[path] = ReadStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, stamp};
    return stamp;
}

// Whether the update stamp is current; its age when it holds a stamp at all.
bool update_due(TimePoint now, std::optional<Clock::duration>& age) {
    // True means an update is due. The age is set even when the stamp is out of date or from
    // another version, and left untouched when there is no stamp.
    std::optional<DataFileStamp> last = stamp_in_file(kLastUpdateStamp);
    if (last) age = now - last->time;
    return !stamp_is_fresh(last, now, kDataFileUpdateInterval);
}

// The first download that fails raises and ends the run: files fetched before it stay replaced,
// but neither the script nor the stamp follows. The stamp carries the time the check began, so the
// day is counted from there and not from the end of the downloads.
void run_update(TimePoint now) {
    for (const std::string& url : data_file_urls()) download_data_file(url);
    console_line("  Parsing data files.");
    lua::run_datafile_script();
    write_file_via_temp(kLastUpdateStamp, ".", show_stamp({version_id(), now}), false);
    console_line("  Data files updated.");
}

}  // namespace

std::string show_stamp(const DataFileStamp& stamp) {
    return "(" + show_string(stamp.version) + "," + show_utc_time(stamp.time) + ")";
}

std::optional<DataFileStamp> read_stamp(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() < 2 || text[0] != '(' || text[1] != '"') return std::nullopt;
    auto quoted = read_show_string(text.substr(1));
    if (!quoted) return std::nullopt;
    std::string_view rest = quoted->second;
    std::size_t pos = 0;
    std::optional<int> year, month, day, hour, minute, second;
    // Each field starts where the one before it ended, and the chain stops at the first mismatch.
    if (!expect(rest, pos, ",") || !(year = digits(rest, pos, 4)) || !expect(rest, pos, "-") ||
        !(month = digits(rest, pos, 2)) || !expect(rest, pos, "-") || !(day = digits(rest, pos, 2)) ||
        !expect(rest, pos, " ") || !(hour = digits(rest, pos, 2)) || !expect(rest, pos, ":") ||
        !(minute = digits(rest, pos, 2)) || !expect(rest, pos, ":") || !(second = digits(rest, pos, 2)))
        return std::nullopt;
    std::chrono::nanoseconds fraction{0};
    if (expect(rest, pos, ".")) {
        std::size_t start = pos;
        while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') ++pos;
        std::size_t count = pos - start;
        // Up to twelve fraction digits are accepted, but the clock arithmetic uses nine. Shorter
        // ones are padded on the right: ".05" becomes "050000000", which is 50 ms.
        if (count == 0 || count > 12) return std::nullopt;
        std::string nine(rest.substr(start, std::min<std::size_t>(count, 9)));
        nine.resize(9, '0');
        fraction = std::chrono::nanoseconds(std::stoll(nine));
    }
    if (!expect(rest, pos, " UTC)") || pos != rest.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
    // date.ok() refuses days such as 30 February. Second 60 is let through and rolls over in the
    // sum, so 23:59:60 becomes midnight of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    auto time = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                std::chrono::seconds(*second) + fraction;
    return DataFileStamp{std::move(quoted->first), std::chrono::time_point_cast<Clock::duration>(time)};
}

std::string show_age(Clock::duration age) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
    std::string out = ns < 0 ? "-" : "";
    // Negating in unsigned arithmetic keeps the most negative count from overflowing.
    unsigned long long magnitude = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    out += std::to_string(magnitude / 1000000000ULL);
    if (unsigned long long frac = magnitude % 1000000000ULL) {
        std::string digits9 = std::to_string(frac);
        // Leading zeros must be restored before trailing ones are cut: for -3.05 s the remainder
        // 50000000 becomes "050000000", then "05", giving "-3.05s". The remainder is not zero
        // here, so a digit to keep is always found.
        digits9.insert(0, 9 - digits9.size(), '0');
        digits9.erase(digits9.find_last_not_of('0') + 1);
        out += "." + digits9;
    }
    return out + "s";
}

bool stamp_is_fresh(const std::optional<DataFileStamp>& stamp, TimePoint now, Clock::duration interval) {
    // A stamp exactly as old as the interval is no longer fresh, and one from another program
    // version never is, so a new version updates without waiting out the day.
    return stamp && stamp->version == version_id() && now - stamp->time < interval;
}

std::vector<std::string> data_file_urls() {
    std::vector<std::string> urls;
    const std::string client = setting(kDatafileClientBaseSetting, "http://datafiles.example/client/data/");
    for (const char* name : kClientTables) urls.push_back(client + name);
    urls.push_back(setting(kDatafileClientMainSetting, "http://datafiles.example/client/src/Client.java"));
    urls.push_back(setting(kDatafileFaxbotSetting, "http://faxbot.example/faxbot.xml"));
    const std::string userscripts = setting(kDatafileUserscriptBaseSetting, "http://userscripts.example/source/");
    for (const char* name : kUserscripts) urls.push_back(userscripts + name);
    const std::string community = setting(kDatafileCommunityBaseSetting, "http://community.example/data/");
    for (const char* name : kCommunityFiles) urls.push_back(community + name);
    return urls;
}

void download_data_file(const std::string& url) {
    // The greedy prefix runs to the last slash, so ".../faxbot.xml" gives "faxbot.xml"; a URL
    // ending in a slash has no match and is refused.
    std::vector<std::vector<std::string>> name = regex_groups(".*/([^/]+)$", url);
    if (name.size() != 1 || name[0].size() != 1 || !stays_in_folder(name[0][0]))
        throw InternalError("data file URL does not end in a file name: " + url);
    ExchangeResult reply = doHTTPreq(make_request(version_id(), std::nullopt, mkuri(url), std::nullopt, true),
                                     ReadLimits{kMaxResponseHeadBytes, kMaxDataFileBytes});
    // An error page is no data: keep yesterday's file rather than store it.
    if (reply.code < 200 || reply.code > 299)
        throw InternalError("download of " + url + " answered with status " + std::to_string(reply.code));
    write_file_via_temp(kDataFilesFolder + name[0][0], ".", reply.body);
}

void update_data_files(TimePoint now) {
    // The exchange tests and claims the flag in one step. Release is declared only after it
    // succeeds, so a caller turned away here does not clear the flag of the running update.
    if (update_running.exchange(true)) return;
    struct Release {
        ~Release() { update_running = false; }
    } release;

    std::optional<Clock::duration> age;
    if (!update_due(now, age)) return;
    // With an update 90000 s old and an attempt 3600 s old, the update is due but this holds it
    // back until the attempt is 7200 s old.
    if (stamp_is_fresh(stamp_in_file(kLastAttemptStamp), now, kDataFileAttemptInterval)) return;
    console_line(age ? "INFO: Updating data files... [" + show_age(*age) + " old]" : "INFO: Updating data files...");
    // Written before the work, so an update cut short by the process ending also delays the next
    // try.
    write_file_via_temp(kLastAttemptStamp, ".", show_stamp({version_id(), now}), false);
    try {
        run_update(now);
    } catch (const std::exception& e) {
        console_line(std::string("WARNING: Failed to update data files: ") + e.what());
        // This text does not parse as a stamp, so the update stays due and only the attempt stamp
        // spaces out the retries.
        write_file_via_temp(kLastUpdateStamp, ".", "failed", false);
    }
}

bool data_file_check_due(TimePoint now) noexcept {
    // The flag is read here, not claimed, so the answer is only a hint; update_data_files checks
    // everything again once it holds the flag.
    if (update_running) return false;
    try {
        std::optional<Clock::duration> age;
        if (!update_due(now, age)) return false;
        return !stamp_is_fresh(stamp_in_file(kLastAttemptStamp), now, kDataFileAttemptInterval);
    } catch (const std::exception&) {
        return true;
    }
}

void update_data_files_now() { update_data_files(Clock::now()); }

}  // namespace grumvale
