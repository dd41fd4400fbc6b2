#include "base/parse_int.hpp"

#include <charconv>
#include <limits>

namespace wendal {

Result<int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return Error("invalid syntax");
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (end != text.data() + text.size()) {
        // from_chars stops at the first non-digit, or at the last digit when out of range.
        for (char c : text)
            if (c < '0' || c > '9') return Error("invalid syntax");
        return Error("value out of range");
    }
    if (ec == std::errc::result_out_of_range) return Error("value out of range");
    // The negative side holds one more value.
    constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return Error("value out of range");
    if (negative) return static_cast<int64_t>(0 - magnitude);
    return static_cast<int64_t>(magnitude);
}

}  // namespace wendal
