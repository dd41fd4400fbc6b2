#pragma once
// Integers from text that came from outside: a path, a header, a setting.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace wendal {

// A signed decimal 64-bit integer: an optional "+" or "-", then one or more digits and
// nothing else (no blanks, no "0x"). Fails with the message "invalid syntax" for any
// other text and "value out of range" for digits outside int64, the words of Go's
// strconv, which the API's error bodies repeat.
[[nodiscard]] Result<int64_t> parseInt64(std::string_view text);

}  // namespace wendal
