#pragma once
// ASCII character classes and hexadecimal digits, written once. The names say which class: HTTP's
// blanks are only space and tab, while numbers and words read from text skip any white space.
#include <string>
#include <string_view>

namespace grumvale {

// Space or horizontal tab: the blanks of HTTP header lines.
constexpr bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Any ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The letter in lower case; any other character as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters: the one compare of header names, host names and field
// names.
bool iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace grumvale
