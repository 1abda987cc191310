#include "base/Masking.h"

namespace grumvale {

bool is_secret_field(std::string_view name) { return name == "password" || name == "secretkey"; }

Params mask_password_fields(const Params& params) {
    Params out = params;
    for (auto& [name, value] : out) {
        if (is_secret_field(name)) value = kMaskedValue;
    }
    return out;
}

MaybeParams mask_password_fields(const MaybeParams& params) {
    if (!params) return std::nullopt;
    return mask_password_fields(*params);
}

namespace {

// The query text (without its "?") with the value of every secret field masked. Fields are split
// at "&" and named up to their first "=", as the form decoder reads them.
std::string mask_query(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query.find('&', start);
        std::string_view field = query.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos && is_secret_field(form_decode(field.substr(0, equals)))) {
            out.append(field.substr(0, equals + 1));
            out.append(kMaskedValue);
        } else {
            out.append(field);
        }
        if (end == std::string_view::npos) break;
        out += '&';
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string masked_display(const Uri& uri) {
    if (uri.query.size() <= 1) return uri.display();
    Uri shown = uri;
    shown.query = "?" + mask_query(std::string_view(uri.query).substr(1));
    return shown.display();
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
