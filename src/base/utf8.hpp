#pragma once
// UTF-8 as the JSON writer and the quoting of values need it: invalid bytes are
// replaced one at a time, so decoding goes byte by byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wendal {

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] does not start one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view s, size_t i);

// The code point of the valid sequence of `length` bytes at s[i].
uint32_t utf8CodePoint(std::string_view s, size_t i, size_t length);

}  // namespace wendal
