/*
 * Runs the Range parser over a table of headers and sizes, comparing the outcome and, where a row
 * lists them, the ranges in the order asked for. Two longer headers built in a loop test the limit
 * on the number of ranges, and a last check covers the Content-Range text.
 */
#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace wendal::http {
namespace {

using Outcome = RangeRequest::Outcome;

struct Case {
    std::string header;
    std::uint64_t size;
    Outcome outcome;
    // Left empty on a partial row, it means the ranges are not compared.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
};

TEST(ParseRangeHeader, Table) {
    // Rows differ on whether a header is malformed or just out of reach: 10- on 10 bytes parses
    // but starts after the last byte, 9, so it is unsatisfiable, whereas 5-4 runs backwards and is
    // ignored.
    const std::vector<Case> cases = {
        {"bytes=0-0", 10, Outcome::partial, {{0, 1}}},
        {"bytes=2-", 10, Outcome::partial, {{2, 8}}},
        {"bytes=-3", 10, Outcome::partial, {{7, 3}}},
        {"bytes=-30", 10, Outcome::partial, {{0, 10}}},
        {"bytes=5-100", 10, Outcome::partial, {{5, 5}}},
        {"BYTES=0-1", 10, Outcome::partial, {{0, 2}}},
        {" bytes=0-1 , 4-5 ,", 10, Outcome::partial, {{0, 2}, {4, 2}}},
        {"bytes=8-9,0-1", 10, Outcome::partial, {{8, 2}, {0, 2}}},
        {"bytes=0-1,20-30", 10, Outcome::partial, {{0, 2}}},
        {"bytes=10-", 10, Outcome::unsatisfiable, {}},
        {"bytes=10-20,30-", 10, Outcome::unsatisfiable, {}},
        {"bytes=-0", 10, Outcome::unsatisfiable, {}},
        {"bytes=0-1", 0, Outcome::whole, {}},
        {"bytes=0-,0-", 10, Outcome::whole, {}},        // more bytes than the file
        {"bytes=0-5,3-8", 10, Outcome::whole, {}},
        {"bytes=", 10, Outcome::whole, {}},
        {"bytes=,", 10, Outcome::whole, {}},
        {"bytes=5-4", 10, Outcome::whole, {}},
        {"bytes=a-", 10, Outcome::whole, {}},
        {"bytes=1", 10, Outcome::whole, {}},
        {"bytes=-", 10, Outcome::whole, {}},
        {"bytes=0-1-2", 10, Outcome::whole, {}},
        {"bytes =0-1", 10, Outcome::whole, {}},
        {"bytes=0 - 1", 10, Outcome::whole, {}},
        {"bytes=18446744073709551616-", 10, Outcome::whole, {}},
        {"bytes=0-18446744073709551615", 10, Outcome::partial, {{0, 10}}},
        {"bytes=-18446744073709551615", 10, Outcome::partial, {{0, 10}}},
        {"pages=0-1", 10, Outcome::whole, {}},
        {"", 10, Outcome::whole, {}},
    };
    // Grows to 0-0 up to 99-99, exactly kMaxRanges ranges. At size 1000 their 100 bytes stay far
    // below the total limit, so the 101st range added below is refused for the count alone.
    std::string many = "bytes=0-0";
    for (int i = 1; i < 100; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
    std::vector<Case> all = cases;
    all.push_back({many, 1000, Outcome::partial, {}});
    all.push_back({many + ",100-100", 1000, Outcome::whole, {}});
    for (const Case& c : all) {
        // Adds the header to failure messages, as all rows share the same assertions.
        SCOPED_TRACE(c.header);
        RangeRequest r = parseRangeHeader(c.header, c.size);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome != Outcome::partial || c.ranges.empty()) continue;
        // Stops the test on a mismatch, since the loop below would otherwise index past the end of
        // a shorter result.
        ASSERT_EQ(r.ranges.size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(r.ranges[i].start, c.ranges[i].first);
            EXPECT_EQ(r.ranges[i].length, c.ranges[i].second);
        }
    }
    EXPECT_EQ(contentRange({5, 5}, 10), "bytes 5-9/10");
}

}  // namespace
}  // namespace wendal::http
