#include "base/Masking.h"

#include <algorithm>

#include "base/Cell.h"
#include "base/NoDestructor.h"
#include "base/Text.h"

namespace grumvale {

namespace {

bool ascii_lower_equal(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    return !needle.empty() &&
           std::search(text.begin(), text.end(), needle.begin(), needle.end(), ascii_lower_equal) != text.end();
}

Cell<std::string>& shutdown_key_cell() {
    static NoDestructor<Cell<std::string>> key;
    return *key;
}

// The text with every occurrence of the shutdown key, in any case of letters, replaced by the mask.
std::string mask_shutdown_key(std::string text) {
    const std::string key = shutdown_key_cell().get();
    if (key.empty()) return text;
    std::string out;
    auto from = text.begin();
    for (;;) {
        auto found = std::search(from, text.end(), key.begin(), key.end(), ascii_lower_equal);
        out.append(from, found);
        if (found == text.end()) break;
        out += kMaskedValue;
        from = found + static_cast<std::ptrdiff_t>(key.size());
    }
    return out;
}

bool holds_shutdown_key(std::string_view value) { return contains_ignoring_case(value, shutdown_key_cell().get()); }

// Whether a field's value is masked: a secret field's, or one that holds the shutdown key.
bool masked_field(std::string_view name, std::string_view value) {
    return is_secret_field(name) || holds_shutdown_key(value);
}

std::string length_mark(std::size_t size, char blank) {
    return "...(" + std::to_string(size) + blank + "bytes)";
}

// A query field's name or value as it stands in the URI, bounded like a logged field. The cut never
// splits a %XX escape, and the mark is written form-encoded ("...(N+bytes)"), so the field still
// decodes to what bounded_field gives for its decoded text, give or take the length.
std::string bounded_query_part(std::string_view raw) {
    if (raw.size() <= kMaxLoggedFieldBytes) return std::string(raw);
    std::size_t cut = kMaxLoggedFieldBytes;
    if (raw[cut - 1] == '%') {
        cut -= 1;
    } else if (raw[cut - 2] == '%') {
        cut -= 2;
    }
    return std::string(raw.substr(0, cut)) + length_mark(raw.size(), '+');
}

// The query text (without its "?") as logs show it. Fields are split at "&" and named up to their
// first "=", as the form decoder reads them.
std::string mask_query(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query.find('&', start);
        std::string_view field = query.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            out.append(bounded_query_part(field));
        } else {
            const std::string_view name = field.substr(0, equals);
            const std::string_view value = field.substr(equals + 1);
            out.append(bounded_query_part(name));
            out += '=';
            if (masked_field(form_decode(name), form_decode(value))) {
                out.append(kMaskedValue);
            } else {
                out.append(bounded_query_part(value));
            }
        }
        if (end == std::string_view::npos) break;
        out += '&';
        start = end + 1;
    }
    return out;
}

}  // namespace

bool is_secret_field(std::string_view name) {
    return contains_ignoring_case(name, "password") || iequals(name, "secretkey");
}

void set_masked_shutdown_key(std::string key) {
    for (char& c : key) c = ascii_lower(c);
    shutdown_key_cell().set(std::move(key));
}

std::string bounded_field(std::string_view text) {
    if (text.size() <= kMaxLoggedFieldBytes) return std::string(text);
    return std::string(text.substr(0, kMaxLoggedFieldBytes)) + length_mark(text.size(), ' ');
}

Params mask_password_fields(const Params& params) {
    Params out = params;
    for (auto& [name, value] : out) {
        if (masked_field(name, value)) value = kMaskedValue;
    }
    return out;
}

MaybeParams mask_password_fields(const MaybeParams& params) {
    if (!params) return std::nullopt;
    return mask_password_fields(*params);
}

Params logged_fields(const Params& params) {
    Params out;
    out.reserve(params.size());
    for (const auto& [name, value] : params) {
        // The name is bounded but never masked: masking it would hide which field was sent.
        const bool masked = masked_field(name, value);
        out.emplace_back(bounded_field(name), masked ? std::string(kMaskedValue) : bounded_field(value));
    }
    return out;
}

MaybeParams logged_fields(const MaybeParams& params) {
    if (!params) return std::nullopt;
    return logged_fields(*params);
}

std::string masked_display(const Uri& uri) {
    if (uri.query.size() <= 1) return mask_shutdown_key(uri.display());
    Uri shown = uri;
    shown.query = "?" + mask_query(std::string_view(uri.query).substr(1));
    return mask_shutdown_key(shown.display());
}

std::string masked_uri_text(std::string_view text) {
    if (std::optional<Uri> uri = parse_uri_reference(text)) return masked_display(*uri);
    const std::size_t question = text.find('?');
    if (question == std::string_view::npos) return mask_shutdown_key(std::string(text));
    const std::size_t hash = std::min(text.find('#', question), text.size());
    std::string shown(text.substr(0, question + 1));
    shown += mask_query(text.substr(question + 1, hash - question - 1));
    shown += text.substr(hash);
    return mask_shutdown_key(std::move(shown));
}

std::string mask_cookie_text(std::string_view cookie) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = cookie.find(';', start);
        std::string_view part = cookie.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            out.append(part.substr(0, equals + 1));
            out.append(kMaskedValue);
        } else if (part.find_first_not_of(' ') != std::string_view::npos) {
            // A bare value without a name.
            out.append(part.substr(0, part.find_first_not_of(' ')));
            out.append(kMaskedValue);
        } else {
            out.append(part);
        }
        if (end == std::string_view::npos) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

std::string mask_set_cookie(std::string_view value) {
    std::size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return mask_cookie_text(value);
    return mask_cookie_text(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

}  // namespace grumvale
