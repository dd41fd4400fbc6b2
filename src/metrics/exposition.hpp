#pragma once
// Prometheus' text exposition format, version 0.0.4: one "# HELP" and one "# TYPE" line per
// family, then its samples, each family whole and once. Label values and help texts are
// escaped here; names are the program's own and only checked.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendal::metrics {

// What a scraper is answered with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { counter, gauge, histogram, untyped };

// Label names and values in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A histogram's cells: counts[i] observations at most bounds[i] (not cumulative), and the
// ones above the last bound in counts.back(), so counts has one more cell than bounds.
struct HistogramCells {
    std::vector<uint64_t> counts;
    double sum = 0;
};

class TextWriter {
public:
    // Starts a family: its HELP and TYPE lines. Samples of other families must not follow
    // until the next family starts.
    void family(std::string_view name, std::string_view help, Type type);

    void sample(std::string_view name, const Labels& labels, double value);
    void sample(std::string_view name, const Labels& labels, uint64_t value);
    void sample(std::string_view name, const Labels& labels, int64_t value);
    // The same with labels made once by renderLabels, for series that share them.
    void renderedSample(std::string_view name, std::string_view renderedLabels, uint64_t value);
    void renderedSample(std::string_view name, std::string_view renderedLabels, int64_t value);

    // name_bucket with the cumulative count for every bound and "+Inf", name_sum, name_count.
    void histogram(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                   const HistogramCells& cells);

    void reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void line(std::string_view name, const Labels& labels, std::string_view value, const char* le = nullptr);
    void renderedLine(std::string_view name, std::string_view renderedLabels, std::string_view value);

    std::string out_;
};

// "{name="value",...}" with the values escaped; empty for no labels.
std::string renderLabels(const Labels& labels);

// A label value as the format has it: backslash, double quote and line feed escaped, and
// bytes that are no UTF-8 replaced by U+FFFD, since one of them would spoil the whole scrape.
std::string escapeLabelValue(std::string_view value);
// HELP text: backslash and line feed escaped, invalid UTF-8 replaced likewise.
std::string escapeHelp(std::string_view help);
// A sample value: whole numbers without exponent or point, "+Inf", "-Inf", "NaN", and
// others with the shortest text that reads back as the same double.
std::string formatValue(double value);

// [a-zA-Z_:][a-zA-Z0-9_:]* for a metric, [a-zA-Z_][a-zA-Z0-9_]* for a label.
bool validMetricName(std::string_view name);
bool validLabelName(std::string_view name);

}  // namespace wendal::metrics
