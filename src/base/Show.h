#pragma once
// The display forms written into text logs, the page-load table, state texts and script arguments,
// and the reader for the forms that are read back. Text is bytes: one character per byte.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Types.h"

namespace grumvale {

// A double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v, the ASCII names of the
// other control characters (\NUL ... \US), \DEL, decimal codes for bytes above 127, and "\&" after a
// decimal escape followed by a digit and after \SO followed by "H".
std::string show_string(std::string_view text);
void append_show_string(std::string& out, std::string_view text);

// "Nothing", or "Just " + the shown value.
template <typename T, typename F>
std::string show_maybe(const std::optional<T>& value, F&& show) {
    return value ? "Just " + show(*value) : std::string("Nothing");
}

// "[a,b,c]" with each element shown by f.
template <typename Range, typename F>
std::string show_list(const Range& items, F&& show) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += show(item);
    }
    out += ']';
    return out;
}

// "(\"a\",\"b\")".
std::string show_string_pair(const std::pair<std::string, std::string>& pair);
// "[(\"a\",\"1\"),(\"b\",\"2\")]".
std::string show_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// "Nothing" or "Just [(...),...]".
std::string show_maybe_pairs(const std::optional<std::vector<std::pair<std::string, std::string>>>& pairs);
// "fromList [(\"a\",\"1\"),...]" in key order.
std::string show_from_list(const std::map<std::string, std::string>& map);

// UTC clock display: "2026-12-17 00:15:03.1234 UTC" (fraction without trailing zeros, no point for 0).
std::string show_utc_time(TimePoint t);
// Local clock display with the zone's abbreviation, or its offset "+0100" when it has none.
std::string show_local_time(TimePoint t);

// Reader for the forms written above. Each reads one form at the front of the text (leading blanks
// skipped) and returns the value and the rest of the text, or nothing when the text does not start
// with that form. Quoted text understands every escape of the writer and the other standard ones
// (\SP, \^A, \o17, \x7f, string gaps). A numeric escape above 255 makes the text unreadable: it
// stands for no byte.
std::optional<std::pair<std::string, std::string_view>> read_show_string(std::string_view text);
// Whole-text readers: nothing unless the text is exactly the form (blanks around allowed).
std::optional<std::string> read_quoted(std::string_view text);
std::optional<std::vector<std::pair<std::string, std::string>>> read_pairs(std::string_view text);
std::optional<std::map<std::string, std::string>> read_from_list(std::string_view text);

}  // namespace grumvale
