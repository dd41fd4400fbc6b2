/*
 * Turns a Range header value into start and length pairs clipped to the representation's size, and
 * formats such a pair for the Content-Range header. The parser walks the comma-separated specs
 * once. A malformed spec discards everything by returning the untouched default result, while a
 * well-formed one that lies past the end is merely left out. The outcome is settled after the
 * loop, because it depends on the total length and number of ranges collected.
 */
#include "http/byte_ranges.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace wendal::http {

namespace {

// 1*DIGIT, refusing anything that does not fit 64 bits.
std::optional<std::uint64_t> parseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 still fits (limit 1844674407370955161),
        // but a 6 lowers the limit to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isBytesUnit(std::string_view unit) {
    if (unit.size() != 5) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so BYTES matches too.
    for (size_t i = 0; i < 5; ++i)
        if ((unit[i] | 0x20) != "bytes"[i]) return false;
    return true;
}

}  // namespace

RangeRequest parseRangeHeader(std::string_view value, std::uint64_t size) {
    RangeRequest whole;
    value = trim(value, kSpaceAndTab);
    size_t equals = value.find('=');
    // The unit is not trimmed, so a space before the equals sign makes it six characters long and
    // the header is ignored.
    if (equals == std::string_view::npos || !isBytesUnit(value.substr(0, equals))) return whole;

    RangeRequest request;
    std::string_view set = value.substr(equals + 1);
    bool anySpec = false;
    std::uint64_t total = 0;
    for (;;) {
        size_t comma = set.find(',');
        // Without a comma, npos makes substr take the rest. Empty list elements are skipped.
        std::string_view spec = trim(set.substr(0, comma), kSpaceAndTab);
        if (!spec.empty()) {
            anySpec = true;
            // Lets the total below grow only when this spec really added a range.
            size_t before = request.ranges.size();
            size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return whole;
            std::string_view first = spec.substr(0, dash);
            std::string_view last = spec.substr(dash + 1);
            if (first.empty()) {
                std::optional<std::uint64_t> suffix = parseDigits(last);
                if (!suffix) return whole;
                // The last N bytes; a zero-length suffix selects nothing.
                if (*suffix > 0 && size > 0) {
                    // The min keeps the subtraction from wrapping: the last 30 bytes of 10 become
                    // start 0, length 10.
                    std::uint64_t length = std::min(*suffix, size);
                    request.ranges.push_back({size - length, length});
                }
            } else {
                std::optional<std::uint64_t> start = parseDigits(first);
                if (!start) return whole;
                std::optional<std::uint64_t> end;
                if (!last.empty()) {
                    end = parseDigits(last);
                    if (!end || *end < *start) return whole;
                }
                if (*start < size) {
                    // size - 1 cannot wrap here, since a start below size means size is at least
                    // 1. Both ends are inclusive: 5-100 of 10 bytes stops at 9, giving length 5.
                    std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
                    request.ranges.push_back({*start, stop - *start + 1});
                }
            }
            // Capped at size + 1 so that the sum cannot wrap around.
            if (request.ranges.size() > before) total = std::min(total + request.ranges.back().length, size + 1);
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }

    // Has to precede the next check, or a list without specs and an empty representation would
    // both count as unsatisfiable.
    if (!anySpec || size == 0) return whole;
    if (request.ranges.empty()) {
        request.outcome = RangeRequest::Outcome::unsatisfiable;
        return request;
    }
    // Overlapping ranges, or a great many tiny ones each with its own part header, could
    // make a small file into a large answer.
    if (total > size || request.ranges.size() > kMaxRanges) return whole;
    request.outcome = RangeRequest::Outcome::partial;
    return request;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    // The last position is inclusive, so length must be at least 1.
    return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
           std::to_string(size);
}

}  // namespace wendal::http
