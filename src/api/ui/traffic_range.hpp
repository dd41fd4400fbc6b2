#pragma once
// The time range of the traffic route, from its query "from=<s>&to=<s>" (seconds since
// the epoch), and the bucket size that answers it.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace wendal::apiui {

struct TrafficRange {
    int64_t from = 0;
    int64_t to = 0;
    int64_t bucketSeconds = 300;
};

// Five-minute buckets are kept for two days; a range that starts earlier is answered in
// hours.
inline constexpr int64_t kFiveMinuteBucketsKept = 2 * 86400;

// to defaults to now and from to 24 hours before to; an empty value counts as none. Fails
// for a value that is not a whole number of seconds, or from after to. bucketSeconds is 300
// when from lies within the last two days, 3600 otherwise.
[[nodiscard]] Result<TrafficRange> trafficRange(std::string_view rawQuery, int64_t now);

}  // namespace wendal::apiui
