/*
 * Answers the ascension-log page in two visits that share one naming scheme, a stem
 * "<name>-<number>" plus a suffix. The first turns the folder's file names into sorted entries and
 * prints them as links that carry the stem alone. The second checks the stem before it becomes
 * part of a path, finds out from the disk which suffix applies, and uploads the parse of a
 * temporary copy. The folder is read afresh for each list.
 */
#include "proxy/AscensionLogs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/Console.h"
#include "base/ErrorBox.h"
#include "base/FileNames.h"
#include "base/Fd.h"
#include "base/Uri.h"
#include "base/Util.h"
#include "proxy/LogUpload.h"
#include "store/Database.h"

namespace grumvale {
namespace {

constexpr const char* kPlainSuffix = ".ascension-log.sqlite3";
constexpr const char* kCompressedSuffix = ".ascension-log.sqlite3.bz2";

// The link leaves the suffix out, so the plain and the compressed file of one ascension share a
// target, and custom_logs_page then takes the compressed one. Small print marks a compressed
// entry.
std::string entry_link(const LogEntry& entry, const std::string& pwd) {
    const std::string number = std::to_string(entry.ascension_number);
    std::string link = "<a href=\"custom-logs?which=" + form_encode(entry.character_name + "-" + number) +
                       "&pwd=" + form_encode(pwd) + "\">" + number + "</a>";
    return entry.compressed ? "<small>" + link + "</small>" : link;
}

}  // namespace

std::vector<LogEntry> list_log_entries(const std::vector<std::string>& file_names) {
    std::vector<LogEntry> entries;
    for (const std::string& name : file_names) {
        // The first group is greedy: a stem "A-B-12" gives the name "A-B" and the number 12.
        auto matches = regex_groups("^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", name);
        if (matches.size() != 1 || matches[0].size() != 3) continue;
        const std::vector<std::string>& g = matches[0];
        // The pattern's dots match any character, so "Bob-3xascension-log.sqlite3" gets this far;
        // the exact comparison drops it.
        if (g[2] != kPlainSuffix && g[2] != kCompressedSuffix) continue;
        std::optional<std::int64_t> number = read_maybe_integer(g[1]);
        if (!number) continue;
        entries.push_back({g[0], *number, g[2] == kCompressedSuffix});
    }
    // log_list_page relies on equal names standing side by side. The numbers compare as integers,
    // so 10 comes before 9, which a text order would reverse.
    std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
        if (a.character_name != b.character_name) return a.character_name < b.character_name;
        return a.ascension_number > b.ascension_number;
    });
    return entries;
}

std::string log_list_page(const std::vector<LogEntry>& entries, const std::string& pwd) {
    std::string page =
        "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
        "are still being developed.<table>\n";
    // Each round turns one run of equal names, from i up to end, into one table row. The inner
    // loop accepts entry i itself, so end moves past i and the outer loop ends. Unsorted entries
    // would give a name several rows.
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t end = i;
        std::string links;
        while (end < entries.size() && entries[end].character_name == entries[i].character_name) {
            if (end > i) links += ", ";
            links += entry_link(entries[end], pwd);
            ++end;
        }
        page += "<tr><td>" + html_escape(entries[i].character_name) + "</td><td>" + links + "</td></tr>\n";
        i = end;
    }
    return page + "</table></body></html>";
}

bool is_log_stem(std::string_view which) {
    return stays_in_folder(which) && regex_groups("^(.+)-([0-9]+)$", which).size() == 1;
}

std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd) {
    const std::string dir = dir_for_kind("sqlite3 log");
    if (!which) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return log_list_page(list_log_entries(names), pwd);
    }
    // Only a stem inside the folder names a log: anything else is refused like a missing file.
    if (!is_log_stem(*which))
        raise_errno(ENOENT, "no ascension log " + *which);
    // The stem joins the path only after the check above. The flag passed with the path tells
    // temp_logparse_db whether the file is compressed.
    const std::string compressed = dir + *which + kCompressedSuffix;
    std::string copy;
    if (std::filesystem::exists(compressed)) {
        console_line("processing compressed " + compressed);
        copy = temp_logparse_db(compressed, true);
    } else {
        const std::string plain = dir + *which + kPlainSuffix;
        console_line("processing " + plain);
        copy = temp_logparse_db(plain, false);
    }
    console_line("  parsing log");
    std::string page = upload_parsed_log(copy, *which);
    console_line("log parsing done!");
    return page;
}

}  // namespace grumvale
