#pragma once
// The Range request header for byte ranges (RFC 9110, section 14).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendal::http {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // never 0
};

struct RangeRequest {
    enum class Outcome {
        whole,          // no usable Range header: send the whole representation
        partial,        // send ranges
        unsatisfiable,  // answer 416 with "bytes */size"
    };
    Outcome outcome = Outcome::whole;
    std::vector<ByteRange> ranges;  // in the order asked for, when partial
};

inline constexpr std::size_t kMaxRanges = 100;

// A header that does not parse, names another unit, asks for more bytes in total than the
// representation has (overlapping ranges) or for more than kMaxRanges ranges is ignored,
// as the RFC allows; so is any range on an empty representation.
RangeRequest parseRangeHeader(std::string_view value, std::uint64_t size);

// "bytes 0-99/1234" for the Content-Range header.
std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace wendal::http
