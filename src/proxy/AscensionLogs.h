#pragma once
// The ascension-log page: the list of a player's page-load databases (plain and compressed), and the
// parse of a chosen one, which runs the log-parse script on a temporary copy and uploads the result.
// The local page "/custom-logs" calls it after it has checked the pwd.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grumvale {

// One listed log file.
struct LogEntry {
    std::string character_name;
    std::int64_t ascension_number = 0;
    bool compressed = false;
    bool operator==(const LogEntry&) const = default;
};

// The entries of the file names that follow the naming scheme, sorted by name and then by ascension,
// highest first (stable: a plain and a compressed file of one ascension keep their order).
std::vector<LogEntry> list_log_entries(const std::vector<std::string>& file_names);
// The list page for the entries; names and the pwd are escaped in the text and encoded in the links.
std::string log_list_page(const std::vector<LogEntry>& entries, const std::string& pwd);
// Whether the text has the form of a log file's stem ("<name>-<number>") and stays in its folder.
bool is_log_stem(std::string_view which);

// Without `which` the list page of the page-load log folder; with it, the upload result of that log
// (the compressed file when there is one). A `which` that names no log fails with an I/O error.
std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd);

}  // namespace grumvale
