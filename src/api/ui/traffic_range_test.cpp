/*
 * Runs trafficRange over a table of queries with a fixed now, so that defaults, the two-day border
 * and refusals can be checked as exact values.
 */
#include "api/ui/traffic_range.hpp"

#include <gtest/gtest.h>

namespace wendal::apiui {
namespace {

TEST(TrafficRange, DefaultsBucketSizeAndRefusals) {
    // Two days before now is 1765827200. With "to=1765950000" from becomes 1765863600, which is
    // later, so the bucket is 300; with "to=1765900000" it becomes 1765813600, which is earlier,
    // so it is 3600.
    constexpr int64_t now = 1766000000, day = 86400;
    const struct {
        const char* query;
        int64_t from, to, bucket;  // bucket 0: refused
    } cases[] = {
        {"", now - day, now, 300},
        {"from=&to=", now - day, now, 300},
        {"to=1765950000", 1765950000 - day, 1765950000, 300},
        {"to=1765900000", 1765900000 - day, 1765900000, 3600},  // from lies beyond the two days
        {"from=1765000000", 1765000000, now, 3600},
        {"from=1765827200", 1765827200, now, 300},  // exactly two days back
        {"from=1765827199", 1765827199, now, 3600},
        {"from=5&to=5", 5, 5, 3600},
        {"other=1&from=1765990000&from=1", 1765990000, now, 300},
        {"from=1765990000&to=1765980000", 0, 0, 0},
        {"from=abc", 0, 0, 0},
        {"to=-5", 0, 0, 0},
        {"from=+5", 0, 0, 0},
        {"to=1.5", 0, 0, 0},
        {"to=99999999999999999999", 0, 0, 0},
        {"from=%31", 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto range = trafficRange(c.query, now);
        // Zero can mark a refusal because no accepted range has that bucket size; from and to are
        // then not compared.
        if (c.bucket == 0) {
            EXPECT_FALSE(range.ok()) << c.query;
            continue;
        }
        ASSERT_TRUE(range.ok()) << c.query << ": " << range.error().message;
        EXPECT_EQ(range->from, c.from) << c.query;
        EXPECT_EQ(range->to, c.to) << c.query;
        EXPECT_EQ(range->bucketSeconds, c.bucket) << c.query;
    }
}

}  // namespace
}  // namespace wendal::apiui
