/*
 * Checks the exposition text byte for byte: escaping, number format, whole families, histogram
 * lines and name rules. The free functions are run over tables of inputs, and the writer tests
 * compare everything a fresh TextWriter has gathered, so order, spaces and line feeds count as
 * well. In the tables, the text streamed after an expectation tells which row failed.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace wendal::metrics {
namespace {

// Each input goes through both functions, whose results differ in the double quote alone.
TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
    const struct {
        // Strings rather than char pointers, because the last row has a null byte inside: its
        // explicit length of 6 carries the two letters after the null along.
        std::string in, label, help;
    } cases[] = {
        {"plain name", "plain name", "plain name"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},  // help keeps quotes
        {"C:\\keys\\", "C:\\\\keys\\\\", "C:\\\\keys\\\\"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\n literal", "\\\\n literal", "\\\\n literal"},  // not mistaken for an escape
        {"tab\tand cr\r", "tab\tand cr\r", "tab\tand cr\r"},  // only the three escapes exist
        {"Müller ☃", "Müller ☃", "Müller ☃"},
        // A byte that starts no UTF-8 would make Prometheus refuse the whole scrape.
        {"bad \xff byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xC3", "cut \xEF\xBF\xBD", "cut \xEF\xBF\xBD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
        EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
    }
}

TEST(ExpositionTest, ValuesAreWrittenAsPrometheusReadsThem) {
    // The text is compared and not the number, since NaN equals nothing, itself included. The 1e21
    // row shows that an exponent is used where it makes the text shorter.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {3, "3"},
        {-2, "-2"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {1e21, "1e+21"},
        {0.1 + 0.2, "0.30000000000000004"},  // reads back as the same double
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.text;

    // Byte counters beyond 2^53 keep every digit.
    TextWriter out;
    // 2^64 - 1 has no exact double and would be rounded on the way. The braces name the type
    // because a plain int would fit the three overloads equally well and not compile.
    out.sample("big_total", {}, uint64_t{18446744073709551615u});
    out.sample("neg", {}, int64_t{-5});
    EXPECT_EQ(out.text(), "big_total 18446744073709551615\nneg -5\n");
}

TEST(ExpositionTest, FamiliesAndSamples) {
    TextWriter out;
    // Between them, this help text and the label values below hold all three characters that are
    // escaped, each inside a complete line.
    out.family("wireguard_sent_bytes_total", "Bytes sent to the peer.\nSecond line \\ here", Type::counter);
    out.sample("wireguard_sent_bytes_total",
               {{"interface", "wg0"}, {"public_key", "abc+/="}, {"friendly_name", "Ann's \"phone\""}}, uint64_t{42});
    // A sample without labels has no braces at all, only a space between name and value.
    out.sample("wireguard_sent_bytes_total", {}, uint64_t{0});
    // An empty help still leaves the space after the name, and an empty label value is written as
    // x="" and not dropped.
    out.family("up", "", Type::gauge);
    out.sample("up", {{"x", ""}}, 1.5);
    // A family without samples is just its HELP and TYPE lines.
    out.family("u", "untyped one", Type::untyped);
    EXPECT_EQ(out.text(),
              "# HELP wireguard_sent_bytes_total Bytes sent to the peer.\\nSecond line \\\\ here\n"
              "# TYPE wireguard_sent_bytes_total counter\n"
              "wireguard_sent_bytes_total{interface=\"wg0\",public_key=\"abc+/=\",friendly_name=\"Ann's \\\"phone\\\"\"} 42\n"
              "wireguard_sent_bytes_total 0\n"
              "# HELP up \n"
              "# TYPE up gauge\n"
              "up{x=\"\"} 1.5\n"
              "# HELP u untyped one\n"
              "# TYPE u untyped\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithSumAndCount) {
    // Three bounds need four cells, the last for what lies above 2.5.
    const std::vector<double> bounds = {0.1, 1, 2.5};
    const struct {
        const char* what;
        HistogramCells cells;
        const char* buckets;  // the four _bucket values, then _sum and _count
    } cases[] = {
        {"empty", {{0, 0, 0, 0}, 0}, "0 0 0 0 0 0"},
        {"one in each", {{1, 1, 1, 1}, 10.65}, "1 2 3 4 10.65 4"},
        {"only above the last bound", {{0, 0, 0, 2}, 60}, "0 0 0 2 60 2"},
        {"only in the first", {{5, 0, 0, 0}, 0.25}, "5 5 5 5 0.25 5"},
    };
    for (const auto& c : cases) {
        TextWriter out;
        out.histogram("push_seconds", {{"operation", "write"}}, bounds, c.cells);
        // Reading by whitespace splits a row into its six values, in the order in which the lines
        // are written. The last one repeats the "+Inf" value, as both are the total.
        std::istringstream expected(c.buckets);
        std::string b1, b2, b3, inf, sum, count;
        expected >> b1 >> b2 >> b3 >> inf >> sum >> count;
        EXPECT_EQ(out.text(), "push_seconds_bucket{operation=\"write\",le=\"0.1\"} " + b1 +
                                  "\npush_seconds_bucket{operation=\"write\",le=\"1\"} " + b2 +
                                  "\npush_seconds_bucket{operation=\"write\",le=\"2.5\"} " + b3 +
                                  "\npush_seconds_bucket{operation=\"write\",le=\"+Inf\"} " + inf +
                                  "\npush_seconds_sum{operation=\"write\"} " + sum +
                                  "\npush_seconds_count{operation=\"write\"} " + count + "\n")
            << c.what;
    }
    // Without labels of its own a bucket line has le alone in the braces, and the sum and count
    // lines have no braces.
    TextWriter bare;
    bare.histogram("h", {}, {1}, {{1, 0}, 0.5});
    EXPECT_EQ(bare.text(), "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n");
}

TEST(ExpositionTest, Names) {
    for (const char* good : {"a", "_x", "wendal_http_requests_total", "ns:rule:rate5m", "A9"})
        EXPECT_TRUE(validMetricName(good)) << good;
    // In turn: empty, a leading digit, a hyphen, a space and a letter outside ASCII.
    for (const char* bad : {"", "9a", "a-b", "a b", "é"}) EXPECT_FALSE(validMetricName(bad)) << bad;
    EXPECT_TRUE(validLabelName("public_key"));
    // The colon separates the two rules: ns:rule:rate5m passes above as a metric name, but a label
    // name may have none.
    EXPECT_FALSE(validLabelName("a:b"));
    EXPECT_FALSE(validLabelName("1x"));
}

}  // namespace
}  // namespace wendal::metrics
