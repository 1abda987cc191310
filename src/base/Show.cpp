/*
 * Writes strings, pairs, lists, maps and times as text, and reads the quoted forms back. The
 * writers all build on append_show_string, which leaves only printable ASCII between the quotes.
 * The readers work on a string_view that shrinks from the front as input is accepted, and report
 * malformed input as nullopt instead of throwing. Writer and reader share one table of control
 * character names, so a change to the escapes on one side must be matched on the other.
 */
#include "base/Show.h"

#include <cstdio>
#include <ctime>

#include "base/Text.h"

namespace grumvale {

namespace {

// Indexed by character code, so the order must stay. The one-letter entries are the short escapes
// such as \n; read_escape matches those through its own table and takes only the longer names from
// here.
const char* const kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
                                       "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                       "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

}  // namespace

void append_show_string(std::string& out, std::string_view text) {
    // Exact when nothing needs escaping: the text plus its two quotes. Escapes make the string
    // grow further.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be negative for bytes above 127, which would then
        // pass the test for control codes and index the name table out of range.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool has_next = i + 1 < text.size();
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 32) {
            out.push_back('\\');
            out += kControlNames[c];
            // "\SO" then "H" would read back as "\SOH".
            if (c == 14 && has_next && text[i + 1] == 'H') out += "\\&";
        } else if (c == 127) {
            out += "\\DEL";
        } else if (c > 127) {
            char digits[8];
            // The escape is a backslash and three decimal digits, since c is 128 to 255 here. Byte
            // 200 followed by the character 5 comes out as \200\&5.
            int n = std::snprintf(digits, sizeof digits, "\\%u", static_cast<unsigned>(c));
            out.append(digits, static_cast<std::size_t>(n));
            // A digit right after a decimal escape would read as part of it.
            if (has_next && is_ascii_digit(text[i + 1])) out += "\\&";
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

std::string show_string(std::string_view text) {
    std::string out;
    append_show_string(out, text);
    return out;
}

std::string show_string_pair(const std::pair<std::string, std::string>& pair) {
    std::string out = "(";
    append_show_string(out, pair.first);
    out.push_back(',');
    append_show_string(out, pair.second);
    out.push_back(')');
    return out;
}

std::string show_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return show_list(pairs, show_string_pair);
}

std::string show_maybe_pairs(const std::optional<std::vector<std::pair<std::string, std::string>>>& pairs) {
    return show_maybe(pairs, show_pairs);
}

std::string show_from_list(const std::map<std::string, std::string>& map) {
    return "fromList " + show_list(map, show_string_pair);
}

namespace {

// "YYYY-MM-DD HH:MM:SS[.ffffff]" with the fraction's trailing zeros dropped.
std::string date_and_time(const std::tm& tm, long micros) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buffer, static_cast<std::size_t>(n));
    // A whole second gets no dot at all. 120000 microseconds become .12, and 50 become .00005,
    // because the padding to six digits happens before the zeros are dropped.
    if (micros > 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, "%06ld", micros);
        std::string f = fraction;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.' + f;
    }
    return out;
}

// Splits into whole seconds and a fraction of 0 to 999999 microseconds, for times before 1970 as
// well.
void split_time(TimePoint t, std::time_t& seconds, long& micros) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    auto secs = us / 1000000;
    auto rest = us % 1000000;
    // Integer division rounds toward zero, so -1 microsecond gives 0 seconds and a rest of -1;
    // borrowing a second turns that into -1 and 999999.
    if (rest < 0) {
        rest += 1000000;
        secs -= 1;
    }
    seconds = static_cast<std::time_t>(secs);
    micros = static_cast<long>(rest);
}

}  // namespace

std::string show_utc_time(TimePoint t) {
    std::time_t seconds;
    long micros;
    split_time(t, seconds, micros);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return date_and_time(tm, micros) + " UTC";
}

std::string show_local_time(TimePoint t) {
    std::time_t seconds;
    long micros;
    split_time(t, seconds, micros);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    std::string zone = tm.tm_zone ? tm.tm_zone : "";
    // A zone without letters, such as +03 or an empty one, is replaced by the numeric offset
    // below, so that it has one fixed form.
    bool has_letters = !zone.empty() && zone.find_first_not_of("+-0123456789") != std::string::npos;
    if (!has_letters) {
        long offset = tm.tm_gmtoff;
        char buffer[32];
        // The sign is written apart and the digits come from the absolute value: an offset of
        // -12600 seconds gives -0330.
        std::snprintf(buffer, sizeof buffer, "%c%02ld%02ld", offset < 0 ? '-' : '+', (std::labs(offset) / 3600) % 100,
                      (std::labs(offset) % 3600) / 60);
        zone = buffer;
    }
    return date_and_time(tm, micros) + " " + zone;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

std::string_view skip_blanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    return s.substr(i);
}

// Blanks are skipped even when the character does not match, so a caller may try one character and
// then another, as with the closing bracket and the comma.
bool consume(std::string_view& s, char c) {
    s = skip_blanks(s);
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

int digit_value(char c, int base) {
    int v = hex_digit_value(c);
    return v < base ? v : -1;
}

// Reads one escape after the backslash; appends its byte (if any). False on a malformed escape.
bool read_escape(std::string_view& s, std::string& out) {
    if (s.empty()) return false;
    char c = s[0];
    static const std::pair<char, char> simple[] = {{'a', 7},  {'b', 8},  {'f', 12},   {'n', 10},  {'r', 13},
                                                    {'t', 9},  {'v', 11}, {'\\', '\\'}, {'"', '"'}, {'\'', '\''}};
    for (auto [k, v] : simple) {
        if (c == k) {
            out.push_back(v);
            s.remove_prefix(1);
            return true;
        }
    }
    if (c == '&') {  // separator, stands for nothing
        s.remove_prefix(1);
        return true;
    }
    // The gap adds nothing to the output, and its closing backslash is consumed here, so the next
    // character is read as ordinary text.
    if (is_ascii_space(c)) {  // string gap: white space up to the next backslash
        std::size_t i = 0;
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        if (i >= s.size() || s[i] != '\\') return false;
        s.remove_prefix(i + 1);
        return true;
    }
    // The range from @ to _ maps to codes 0 to 31, so \^A gives 1.
    if (c == '^') {  // control form \^A
        if (s.size() < 2 || s[1] < '@' || s[1] > '_') return false;
        out.push_back(static_cast<char>(s[1] - '@'));
        s.remove_prefix(2);
        return true;
    }
    // Decimal unless a letter names the base: \65, \o101 and \x41 all give the byte 65.
    int base = 10;
    std::size_t start = 0;
    if (c == 'o') base = 8, start = 1;
    else if (c == 'x') base = 16, start = 1;
    if (start == 1 || is_ascii_digit(c)) {
        std::size_t i = start;
        unsigned long value = 0;
        // Takes as many digits as follow, which is why the writer puts \& before a digit that
        // belongs to the text. The limit is checked after every digit, so value cannot overflow
        // however long the run is.
        while (i < s.size() && digit_value(s[i], base) >= 0) {
            value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit_value(s[i], base));
            // Every byte is written as a code below 256; a larger code is no byte of ours, and
            // keeping only part of it would silently change the stored text.
            if (value > 255) return false;
            ++i;
        }
        // A base letter without a digit after it is malformed.
        if (i == start) return false;
        out.push_back(static_cast<char>(value & 0xFF));
        s.remove_prefix(i);
        return true;
    }
    // Named control characters; the longest name wins ("SOH" before "SO").
    std::size_t best = 0;
    int code = -1;
    // Only a strictly longer match replaces the best one, so the result does not depend on the
    // order of the calls. For \SO\&H just SO matches, giving 14, and the H stays text.
    auto try_name = [&](std::string_view name, int value) {
        if (name.size() > best && s.substr(0, name.size()) == name) {
            best = name.size();
            code = value;
        }
    };
    for (int i = 0; i < 32; ++i) {
        if (std::string_view(kControlNames[i]).size() > 1) try_name(kControlNames[i], i);
    }
    // Accepted on reading only: the writer puts a space out as it is.
    try_name("SP", 32);
    try_name("DEL", 127);
    if (code < 0) return false;
    out.push_back(static_cast<char>(code));
    s.remove_prefix(best);
    return true;
}

bool at_end(std::string_view s) { return skip_blanks(s).empty(); }

}  // namespace

// Gives the decoded text and what follows the closing quote. That rest is a view into the caller's
// buffer and is valid only as long as the buffer is.
std::optional<std::pair<std::string, std::string_view>> read_show_string(std::string_view text) {
    std::string_view s = skip_blanks(text);
    if (s.empty() || s[0] != '"') return std::nullopt;
    s.remove_prefix(1);
    std::string out;
    while (!s.empty()) {
        char c = s[0];
        if (c == '"') {
            s.remove_prefix(1);
            return std::make_pair(std::move(out), s);
        }
        if (c == '\\') {
            s.remove_prefix(1);
            if (!read_escape(s, out)) return std::nullopt;
            continue;
        }
        if (c == '\n') return std::nullopt;  // a literal line break cannot stand inside a quoted text
        out.push_back(c);
        s.remove_prefix(1);
    }
    // The input ended before a closing quote.
    return std::nullopt;
}

// Accepts one quoted string with nothing but blanks around it.
std::optional<std::string> read_quoted(std::string_view text) {
    auto r = read_show_string(text);
    if (!r || !at_end(r->second)) return std::nullopt;
    return std::move(r->first);
}

namespace {

// "[(\"a\",\"b\"),...]" at the front of s; advances s past it.
std::optional<std::vector<std::pair<std::string, std::string>>> read_pairs_prefix(std::string_view& s) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!consume(s, '[')) return std::nullopt;
    // The empty list is accepted only here. After a comma the loop demands another pair, so a
    // trailing comma before the bracket fails.
    if (consume(s, ']')) return pairs;
    while (true) {
        if (!consume(s, '(')) return std::nullopt;
        auto first = read_show_string(s);
        if (!first) return std::nullopt;
        s = first->second;
        if (!consume(s, ',')) return std::nullopt;
        auto second = read_show_string(s);
        if (!second) return std::nullopt;
        s = second->second;
        if (!consume(s, ')')) return std::nullopt;
        pairs.emplace_back(std::move(first->first), std::move(second->first));
        if (consume(s, ']')) return pairs;
        if (!consume(s, ',')) return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> read_pairs(std::string_view text) {
    // The call advances text, the local view, so the check below sees only what follows the list.
    auto pairs = read_pairs_prefix(text);
    if (!pairs || !at_end(text)) return std::nullopt;
    return pairs;
}

std::optional<std::map<std::string, std::string>> read_from_list(std::string_view text) {
    std::string_view s = skip_blanks(text);
    // For a shorter text substr gives what there is, so the comparison fails without throwing.
    if (s.substr(0, 8) != "fromList") return std::nullopt;
    s.remove_prefix(8);
    auto pairs = read_pairs_prefix(s);
    if (!pairs || !at_end(s)) return std::nullopt;
    std::map<std::string, std::string> map;
    // A later duplicate wins, as when the list is turned back into a map.
    for (auto& [k, v] : *pairs) map[k] = std::move(v);
    return map;
}

}  // namespace grumvale
