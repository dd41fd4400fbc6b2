#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", padded with "="), as HTTP Basic
// credentials and WireGuard keys are written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wendal {

std::string base64Encode(std::string_view bytes);

// Fills out from text when text is the padded encoding of exactly out.size() bytes: a
// multiple of four characters of the standard alphabet, "=" only as the last one or two.
// Bits left over in the last character are ignored, as Go's (non-strict) decoder does.
// False for anything else (another length, the URL-safe alphabet, blanks, line breaks);
// out may then be partly written.
[[nodiscard]] bool base64Decode(std::string_view text, std::span<uint8_t> out);

}  // namespace wendal
