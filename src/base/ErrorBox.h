#pragma once
// Shows a failure inside a game page: a message box in front of the page's main table block, or at
// the very top of a page without one.
#include <string>
#include <string_view>

namespace grumvale {

// Inserts the box with the message as given (trusted HTML).
std::string insert_error_box(std::string_view colour, std::string_view message, std::string_view page);

// Escapes &, <, >, " and ' so that text from outside shows as text.
std::string html_escape(std::string_view text);

// A red box with the message escaped: the messages come from pages, scripts and exceptions.
std::string red_error_box(std::string_view message, std::string_view page);

}  // namespace grumvale
