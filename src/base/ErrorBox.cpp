/*
 * Places a message box in an HTML page by plain text search, without parsing the page.
 * red_error_box escapes its message and hands it to insert_error_box, which writes colour and
 * message into the markup unchanged. The page's own text is kept whole, with the box between two
 * pieces of it or in front.
 */
#include "base/ErrorBox.h"

namespace grumvale {

namespace {
constexpr std::string_view kBlockStart = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";
}  // namespace

std::string insert_error_box(std::string_view colour, std::string_view message, std::string_view page) {
    // The box goes in front of the last block start that has at least one character before it and
    // at least one character and then the page end after it.
    std::size_t page_end = page.rfind(kPageEnd);
    std::size_t at = std::string_view::npos;
    // The block start has 42 characters, so a page end at 44 is the earliest that fits: latest is
    // then 1. The check also keeps the unsigned subtraction from wrapping.
    if (page_end != std::string_view::npos && page_end >= kBlockStart.size() + 2) {
        std::size_t latest = page_end - kBlockStart.size() - 1;
        std::size_t found = page.rfind(kBlockStart, latest);
        if (found != std::string_view::npos && found >= 1) at = found;
    }
    std::string pre = "<pre style=\"color: ";
    pre.append(colour);
    pre += "\">";
    pre.append(message);
    pre += "</pre>";
    std::string out;
    if (at == std::string_view::npos) {
        out.reserve(pre.size() + page.size());
        out += pre;
        out.append(page);
        return out;
    }
    // The 80 covers the 64 characters of wrapper markup.
    out.reserve(page.size() + pre.size() + 80);
    out.append(page.substr(0, at));
    out += "<center><table width=95%><tr><td>";
    out += pre;
    out += "</td></tr></table></center><br>";
    out.append(page.substr(at));
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so an added "&" is not escaped again: "<" gives "&lt;", not
    // "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string red_error_box(std::string_view message, std::string_view page) {
    return insert_error_box("red", html_escape(message), page);
}

}  // namespace grumvale
