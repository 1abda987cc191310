#pragma once
// Standard output for the whole process: every line goes out whole, so lines written by different
// threads never interleave.
#include <string_view>

namespace grumvale {

// Writes the text and a line feed as one unit and flushes it.
void console_line(std::string_view line);

}  // namespace grumvale
