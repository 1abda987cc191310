/*
 * Converts outside bytes to JSON values and values back to integers or text, without letting
 * invalid UTF-8 cause a failure. parse_json repairs the bytes, then the library's SAX parser
 * drives JsonTextBuilder, which assembles the tree. The three UTF-8 functions share utf8_sequence,
 * so they agree on where a sequence or an invalid part ends.
 */
#include "base/Json.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// The length of the valid UTF-8 sequence at the front of the bytes, or the length of its maximal
// invalid part (at least 1) with `valid` false.
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& valid) {
    // The index must be inside the text. The cast matters where char is signed, as bytes from 0x80
    // up would compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // C0 and C1 could only start overlong forms of ASCII, and leads above F4 would pass U+10FFFF,
    // so both fall through to the invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // The narrowed ranges refuse overlong forms after E0 and F0, surrogates after ED, and
        // values above U+10FFFF after F4.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char c = byte(i + k);
        const bool in_range = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!in_range) break;
    }
    if (k > need) return need + 1;
    valid = false;
    // The byte that broke the sequence is not counted, so it is read afresh: E2 82 41 gives an
    // invalid part of 2, then "A". A sequence cut off by the end of the text is handled the same
    // way.
    return k;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool valid = true;
        i += utf8_sequence(s, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string repair_utf8(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = true;
        const std::size_t length = utf8_sequence(bytes, i, valid);
        // An invalid part becomes one U+FFFD whatever its length, so E2 82 41 turns into two
        // characters.
        if (valid)
            out.append(bytes.substr(i, length));
        else
            out += "\xEF\xBF\xBD";
        i += length;
    }
    return out;
}

std::size_t utf8_length(std::string_view bytes) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = true;
        const std::size_t length = utf8_sequence(bytes, i, valid);
        // Here the bytes of an invalid part count one by one: E2 82 41 has length 3, though its
        // repaired form has 2 characters.
        characters += valid ? 1 : length;
        i += length;
    }
    return characters;
}

// ---------------------------------------------------------------------------------------------
// JSON text

namespace {

// Builds the parsed value appending object members without a search (the ordered object's own
// insert searches linearly, which makes an object of n members cost n^2), then settles duplicate
// keys once per object as the ordered object would: the first position, the last value.
class JsonTextBuilder : public nlohmann::json_sax<Json> {
public:
    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& value) override {
        // One slot is enough for nested objects: put() uses up the key when the inner object is
        // opened, before any inner key arrives.
        key_ = std::move(value);
        return true;
    }
    bool end_object() override {
        // Settling waits for the end of the object, when its members are complete and no pointer
        // in open_ refers to one of them.
        settle_duplicates(open_.back()->get_ref<Json::object_t&>());
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    Json& result() { return root_; }
    const std::string& error() const { return error_; }

private:
    // Stores a value as the root, the next array element or the member under the pending key, and
    // returns its address so that open() can fill it.
    Json* put(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        auto& members = parent.get_ref<Json::object_t&>();
        members.Container::emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }
    bool open(Json&& container) {
        // Returning false stops the parser with this message as the error. The limit also bounds
        // the recursion of dump() over a parsed value.
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonNesting)) {
            error_ = "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
            return false;
        }
        open_.push_back(put(std::move(container)));
        return true;
    }

    static void settle_duplicates(Json::object_t& object) {
        using Members = Json::object_t::Container;
        Members& members = object;
        if (members.size() <= 16) {
            // Small objects, nearly all of them: a plain search, and nothing to do in the usual case.
            bool duplicates = false;
            // At most 120 key comparisons for 16 members.
            for (std::size_t i = 1; i < members.size() && !duplicates; ++i)
                for (std::size_t k = 0; k < i && !duplicates; ++k) duplicates = members[i].first == members[k].first;
            if (!duplicates) return;
        }
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        bool duplicates = false;
        // emplace stands left of the || so that it runs for every member, even after a duplicate
        // was seen. It keeps the first index of a repeated key.
        for (std::size_t i = 0; i < members.size(); ++i)
            duplicates = !first.emplace(members[i].first, i).second || duplicates;
        if (!duplicates) return;
        Members settled;
        std::vector<std::size_t> position(members.size());
        // For a:1, a:2, b:3, b:4 the second a overwrites slot 0. The first b, at index 2, lands in
        // slot 1, which position records, so the second b finds it: a:2, b:4.
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::size_t at = first.find(members[i].first)->second;
            if (at == i) {
                position[i] = settled.size();
                // The key is copied, because the views in the map still point at the strings in
                // members.
                settled.emplace_back(members[i].first, std::move(members[i].second));
            } else {
                settled[position[at]].second = std::move(members[i].second);
            }
        }
        members.swap(settled);
    }

    Json root_;
    // The pointers stay valid because only the innermost container grows; its parents gain nothing
    // until it closes.
    std::vector<Json*> open_;  // the arrays and objects being filled, outermost first
    std::string key_;
    std::string error_;
};

}  // namespace

Json parse_json(std::string_view text) {
    // The parser rejects invalid UTF-8, so without the repair one bad byte inside a string would
    // fail the whole text.
    const std::string repaired = repair_utf8(text);
    JsonTextBuilder builder;
    if (!Json::sax_parse(repaired, &builder)) throw JsonParseError(builder.error());
    return std::move(builder.result());
}

std::optional<std::int64_t> json_integer(const Json& value) {
    // Tested first, since is_number_integer() also holds for unsigned values, and 2^63 would wrap
    // to a negative number there.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // So 2.5 gives 2 and 3.5 gives 4.
        const double r = std::nearbyint(value.get<double>());  // the default rounding mode: ties to even
        // The negated form also refuses NaN. The upper bound is exclusive because 2^63 is a double
        // but does not fit the result.
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(r);
    }
    // Strings are not converted: "5" gives no value, nor do booleans and null.
    return std::nullopt;
}

// Writes one line and leaves non-ASCII characters unescaped. The replace handler puts U+FFFD for
// invalid UTF-8 where dump() would otherwise throw, which matters for values not made by
// parse_json.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace grumvale
