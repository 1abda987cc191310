#pragma once
// JSON text in and out, with the one policy for bytes that are not UTF-8: every invalid sequence
// becomes U+FFFD where bytes enter JSON, so no reply, script value or stored text ever makes a request
// fail for its encoding.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Types.h"

namespace grumvale {

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid part).
std::string repair_utf8(std::string_view bytes);
// How many characters the bytes hold as UTF-8: one per valid sequence, and one per byte of an
// invalid part, since no character can be told there.
std::size_t utf8_length(std::string_view bytes);

// Text that is not JSON; what() is the decoder's message.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How deep arrays and objects may nest in parsed text: deeper values could not be copied or written
// without running out of stack, so they are refused while parsing.
inline constexpr int kMaxJsonNesting = 2048;

// Parses JSON text (invalid UTF-8 repaired first) in time linear in its size. Duplicate keys are
// settled as the ordered object does: the first position, the last value. JsonParseError for text
// that is not JSON or nests deeper than kMaxJsonNesting.
Json parse_json(std::string_view text);
// A JSON number as an integer: rounded to the nearest one, a half going to the even neighbour;
// nothing when the value is no number or its integer does not fit in 64 bits.
std::optional<std::int64_t> json_integer(const Json& value);

// Compact JSON text; integral numbers are written without ".0", invalid UTF-8 replaced.
std::string json_text(const Json& value);

}  // namespace grumvale
