#include "base/Uri.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <memory>

namespace grumvale {

namespace {

std::string range_text(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) return {};
    return std::string(r.first, r.afterLast);
}

bool range_present(const UriTextRangeA& r) { return r.first != nullptr; }

// Owns a parsed uriparser record and frees it on every path.
struct ParsedUri {
    UriUriA uri{};
    bool ok = false;
    ~ParsedUri() {
        if (ok) uriFreeUriMembersA(&uri);
    }
};

bool parse_into(std::string_view text, ParsedUri& out) {
    const char* error_pos = nullptr;
    if (uriParseSingleUriExA(&out.uri, text.data(), text.data() + text.size(), &error_pos) != URI_SUCCESS)
        return false;
    out.ok = true;
    return true;
}

Uri from_parsed(const UriUriA& u, std::string_view original) {
    Uri r;
    if (range_present(u.scheme)) r.scheme = range_text(u.scheme) + ":";
    // uriparser has no flag for an empty authority ("file:///x"); "//" after the scheme decides.
    std::string_view rest = original.substr(r.scheme.size());
    r.has_authority = rest.substr(0, 2) == "//";
    if (r.has_authority) {
        if (range_present(u.userInfo)) r.userinfo = range_text(u.userInfo) + "@";
        r.host = range_text(u.hostText);
        if (u.hostData.ip6 != nullptr || u.hostData.ipFuture.first != nullptr) r.host = "[" + r.host + "]";
        if (range_present(u.portText)) r.port = ":" + range_text(u.portText);
    }
    // The path is taken verbatim from the text: it runs from the end of the authority to "?" or "#".
    std::string_view after = rest;
    if (r.has_authority) {
        after = rest.substr(2);
        std::size_t end = after.find_first_of("/?#");
        after = end == std::string_view::npos ? std::string_view() : after.substr(end);
    }
    std::size_t path_end = after.find_first_of("?#");
    r.path = std::string(after.substr(0, path_end));
    if (path_end != std::string_view::npos) {
        std::string_view tail = after.substr(path_end);
        std::size_t hash = tail.find('#');
        if (tail[0] == '?') {
            r.query = std::string(tail.substr(0, hash));
            tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
        }
        if (!tail.empty() && tail[0] == '#') r.fragment = std::string(tail);
    }
    return r;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Uri::text() const {
    std::string s = scheme;
    if (has_authority) s += "//" + userinfo + host + port;
    return s + path + query + fragment;
}

std::string Uri::display() const {
    if (userinfo.empty()) return text();
    std::string shown = userinfo;
    std::size_t colon = userinfo.find(':');
    if (colon != std::string::npos) shown = userinfo.substr(0, colon) + ":...@";
    Uri copy = *this;
    copy.userinfo = shown;
    return copy.text();
}

std::optional<int> Uri::port_number() const {
    if (port.size() < 2) return std::nullopt;
    int n = 0;
    for (std::size_t i = 1; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9') return std::nullopt;
        n = n * 10 + (port[i] - '0');
        if (n > 65535) return std::nullopt;
    }
    return n;
}

std::string Uri::path_and_query() const {
    return (path.empty() ? std::string("/") : path) + query;
}

std::optional<Uri> parse_uri_reference(std::string_view text) {
    ParsedUri parsed;
    if (!parse_into(text, parsed)) return std::nullopt;
    return from_parsed(parsed.uri, text);
}

std::optional<Uri> parse_absolute_uri(std::string_view text) {
    auto uri = parse_uri_reference(text);
    if (!uri || uri->scheme.empty()) return std::nullopt;
    return uri;
}

std::optional<Uri> resolve_uri(const Uri& reference, const Uri& base) {
    std::string ref_text = reference.text();
    std::string base_text = base.text();
    ParsedUri ref, b;
    if (!parse_into(ref_text, ref) || !parse_into(base_text, b)) return std::nullopt;
    UriUriA resolved{};
    if (uriAddBaseUriExA(&resolved, &ref.uri, &b.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
        uriFreeUriMembersA(&resolved);
        return std::nullopt;
    }
    int chars = 0;
    std::string out;
    if (uriToStringCharsRequiredA(&resolved, &chars) == URI_SUCCESS) {
        out.resize(static_cast<std::size_t>(chars) + 1);
        if (uriToStringA(out.data(), &resolved, chars + 1, nullptr) != URI_SUCCESS) out.clear();
        out.resize(static_cast<std::size_t>(chars));
    }
    uriFreeUriMembersA(&resolved);
    if (out.empty()) return std::nullopt;
    return parse_uri_reference(out);
}

std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string form_encode_pairs(const FormPairs& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out.push_back('&');
        out += form_encode(pairs[i].first);
        out.push_back('=');
        out += form_encode(pairs[i].second);
    }
    return out;
}

namespace {

// Appends the form decoding of the text.
void append_form_decoded(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_form_decoded(out, text);
    return out;
}

std::size_t form_field_count(std::string_view text) {
    if (text.empty()) return 0;
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '&'));
}

FormPairs form_decode_pairs(std::string_view text) {
    FormPairs pairs;
    pairs.reserve(form_field_count(text));
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t amp = std::min(text.find('&', start), text.size());
        std::string_view item = text.substr(start, amp - start);
        std::size_t eq = std::min(item.find('='), item.size());
        auto& [name, value] = pairs.emplace_back();
        // Decoding never lengthens a text, so each side fits in its own length.
        name.reserve(eq);
        append_form_decoded(name, item.substr(0, eq));
        if (eq < item.size()) {
            value.reserve(item.size() - eq - 1);
            append_form_decoded(value, item.substr(eq + 1));
        }
        start = amp + 1;
    }
    return pairs;
}

}  // namespace grumvale
