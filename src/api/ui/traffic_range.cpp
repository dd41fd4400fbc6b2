/*
 * Turns the raw query into a range of seconds and picks its bucket size. Each bound is read by
 * seconds from the first value queryValue finds; an absent or empty one is a success without a
 * value, which trafficRange then fills in.
 */
#include "api/ui/traffic_range.hpp"

#include <optional>
#include <string>

#include "base/parse_int.hpp"

namespace wendal::apiui {
namespace {

// The first value of the parameter, as it came; none when absent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Advances before the name is compared, so that continue reaches the next pair.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    return std::nullopt;
}

// Seconds since the epoch: digits only.
Result<std::optional<int64_t>> seconds(std::string_view query, std::string_view name) {
    auto text = queryValue(query, name);
    if (!text || text->empty()) return std::optional<int64_t>();
    // A leading digit is required, so "+5" and "-5" are refused before parseInt64 sees them.
    Result<int64_t> value = (*text)[0] >= '0' && (*text)[0] <= '9' ? parseInt64(*text) : Error("invalid syntax");
    if (!value) return Error("\"" + std::string(name) + "\" must be a whole number of seconds since the epoch");
    return std::optional<int64_t>(*value);
}

}  // namespace

Result<TrafficRange> trafficRange(std::string_view rawQuery, int64_t now) {
    auto from = seconds(rawQuery, "from");
    if (!from) return from.error();
    auto to = seconds(rawQuery, "to");
    if (!to) return to.error();
    TrafficRange range;
    range.to = to->value_or(now);
    // Counts back from to, not from now, so to must be settled first.
    range.from = from->value_or(range.to - 86400);
    if (range.from > range.to) return Error("\"from\" lies after \"to\"");
    // Only the age of from counts: even a short range is answered in hours if it starts too early.
    range.bucketSeconds = range.from >= now - kFiveMinuteBucketsKept ? 300 : 3600;
    return range;
}

}  // namespace wendal::apiui
