#include "base/Util.h"

#include <dirent.h>
#include <regex.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/Console.h"
#include "base/Context.h"
#include "base/Fd.h"
#include "base/FileNames.h"
#include "base/NoDestructor.h"
#include "base/Show.h"
#include "base/Text.h"

namespace grumvale {

Uri mkuri(std::string_view text) {
    auto uri = parse_uri_reference(text);
    if (!uri) throw InternalError("mkuri: not a URI reference: " + show_string(text));
    return *uri;
}

namespace {

// What may follow a value: nothing, or exactly one line feed.
bool only_one_newline_left(std::string_view rest) { return rest.empty() || rest == "\n"; }

std::string_view skip_blanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    return text.substr(i);
}

}  // namespace

std::optional<std::int64_t> read_maybe_integer(std::string_view text) {
    std::string_view s = skip_blanks(text);
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(s[digits] - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
        ++digits;
    }
    if (digits == 0 || !only_one_newline_left(s.substr(digits))) return std::nullopt;
    if (negative) return value == limit ? INT64_MIN : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::optional<double> read_maybe_double(std::string_view text) {
    std::string_view s = skip_blanks(text);
    // Ordinary decimal form: optional "-", digits, optionally "." digits, optionally an exponent.
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t int_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == int_start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        std::size_t frac_start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == frac_start) return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
        std::size_t exp_start = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == exp_start) return std::nullopt;
        i = j;
    }
    if (!only_one_newline_left(s.substr(i))) return std::nullopt;
    std::string number(s.substr(0, i));
    return std::strtod(number.c_str(), nullptr);
}

std::int64_t read_e_integer(std::string_view text) {
    auto value = read_maybe_integer(text);
    if (!value) throw InternalError("read_e error: for type Maybe Integer: (" + show_string(text) + ",Nothing)");
    return *value;
}

const std::string& grumvale_version() {
    static const NoDestructor<std::string> version("3.9-prebeta-duzavozu");
    return *version;
}

std::string version_id() { return "grumvale/" + grumvale_version(); }

std::string client_tag() { return "for=grumvale+" + grumvale_version() + "+by+Quarnel"; }

std::string md5_hex(std::string_view bytes) {
    // Fetched once: looking the digest up by name on every call cost more than hashing a cookie.
    static const EVP_MD* const md5 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched != nullptr ? fetched : EVP_md5();
    }();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md5, nullptr) != 1)
        throw InternalError("md5_hex: digest failed");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

namespace {

// A compiled POSIX pattern, freed on every path.
class CompiledRegex {
public:
    CompiledRegex(std::string_view pattern, int flags) {
        std::string p(pattern);
        int rc = regcomp(&re_, p.c_str(), REG_EXTENDED | flags);
        if (rc != 0) {
            char message[256];
            regerror(rc, &re_, message, sizeof message);
            throw InternalError("regex error: " + std::string(message) + " in " + show_string(pattern));
        }
    }
    ~CompiledRegex() { regfree(&re_); }
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
    regex_t* get() { return &re_; }
    std::size_t groups() const { return re_.re_nsub; }

private:
    regex_t re_{};
};

std::vector<std::vector<std::string>> groups_of_matches(CompiledRegex& re, std::string_view subject) {
    std::vector<regmatch_t> m(re.groups() + 1);
    std::vector<std::vector<std::string>> matches;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        m[0].rm_so = static_cast<regoff_t>(pos);
        m[0].rm_eo = static_cast<regoff_t>(subject.size());
        int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
        if (regexec(re.get(), subject.data(), m.size(), m.data(), flags) != 0) break;
        std::vector<std::string> groups;
        groups.reserve(re.groups());
        for (std::size_t g = 1; g < m.size(); ++g) {
            if (m[g].rm_so < 0) {
                groups.emplace_back();
            } else {
                groups.emplace_back(subject.substr(static_cast<std::size_t>(m[g].rm_so),
                                                   static_cast<std::size_t>(m[g].rm_eo - m[g].rm_so)));
            }
        }
        matches.push_back(std::move(groups));
        // The next search starts where this match ended; after an empty match one byte further on,
        // or it would find the same empty match again.
        std::size_t end = static_cast<std::size_t>(m[0].rm_eo);
        pos = end > static_cast<std::size_t>(m[0].rm_so) ? end : end + 1;
    }
    return matches;
}

}  // namespace

std::vector<std::vector<std::string>> regex_groups(std::string_view pattern, std::string_view subject) {
    CompiledRegex re(pattern, 0);
    return groups_of_matches(re, subject);
}

bool regex_matches(std::string_view pattern, std::string_view subject) {
    CompiledRegex re(pattern, REG_NEWLINE | REG_NOSUB);
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(subject.size());
    return regexec(re.get(), subject.data(), 1, m, REG_STARTEND) == 0;
}

std::optional<std::string> session_id_of_cookie(const std::optional<std::string>& cookie) {
    if (!cookie) return std::nullopt;
    // The matches of "PHPSESSID=([0-9a-z]+)", found by hand: every request and every state table
    // name asks for it. Exactly one match names the session.
    constexpr std::string_view kName = "PHPSESSID=";
    auto in_value = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    const std::string_view text = *cookie;
    std::optional<std::string_view> value;
    int matches = 0;
    for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at)) {
        std::size_t end = at + kName.size();
        while (end < text.size() && in_value(text[end])) ++end;
        if (end == at + kName.size()) {
            ++at;  // no value: not a match, look further on
            continue;
        }
        if (++matches > 1) return std::nullopt;
        value = text.substr(at + kName.size(), end - at - kName.size());
        at = end;
    }
    if (!value) return std::nullopt;
    return md5_hex(*value);
}

namespace {
std::mutex& env_mutex() {
    static NoDestructor<std::mutex> m;
    return *m;
}
}  // namespace

std::optional<std::string> lookup_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    std::lock_guard lock(env_mutex());
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::optional<Params> uri_params(const Uri& uri) {
    if (uri.query.empty() || uri.query[0] != '?') return std::nullopt;
    return form_decode_pairs(std::string_view(uri.query).substr(1));
}

std::vector<std::string> custom_autoload_scripts() {
    const char* dir_name = kCustomAutoloadFolder;
    DIR* dir = ::opendir(dir_name);
    if (dir == nullptr) raise_errno(std::string("opendir ") + dir_name);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lua") == 0) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> ref_session_id(const RefType& ref) {
    return session_id_of_cookie(ref_connection(ref).cookie);
}

}  // namespace grumvale
