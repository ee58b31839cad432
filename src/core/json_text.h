// JSON text written the way the system's files have always been written: keys in the order
// given, two-space indentation, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qmx {

// The quoted JSON form of a string.
std::string JsonQuote(std::string_view text);

// The indented text of a value, without a final line feed.
std::string JsonIndent(const nlohmann::ordered_json& value);

// Replaces every invalid UTF-8 sequence with U+FFFD, the way a lenient decoder reads it.
std::string ValidUtf8(std::string_view text);

}  // namespace qmx
