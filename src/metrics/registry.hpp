#pragma once
// The metrics one process exposes. Counters and histograms are kept here and counted into
// from any thread; gauges and collectors are asked at every scrape, so what they report is
// never stale and costs nothing between scrapes. Families are written in the order they
// were registered.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace wendal::metrics {

using LabelValues = std::vector<std::string>;

// A counter with a fixed set of label names; each distinct list of values is one series.
class CounterFamily {
public:
    CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames);

    // values has one entry per label name. Adding 0 makes the series show (as 0), so that
    // rate() over it works from the first scrape on.
    void add(const LabelValues& values, uint64_t amount = 1);
    void write(TextWriter& out) const;

private:
    const std::string name_, help_;
    const std::vector<std::string> labelNames_;
    mutable std::mutex mutex_;
    std::map<LabelValues, uint64_t> values_;
};

class HistogramFamily {
public:
    // bounds ascending; the "+Inf" bucket is added.
    HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                    std::vector<double> bounds);

    void observe(const LabelValues& values, double value);
    // The series shows with every bucket at 0.
    void touch(const LabelValues& values);
    void write(TextWriter& out) const;

private:
    HistogramCells& cells(const LabelValues& values);  // under mutex_

    const std::string name_, help_;
    const std::vector<std::string> labelNames_;
    const std::vector<double> bounds_;
    mutable std::mutex mutex_;
    std::map<LabelValues, HistogramCells> values_;
};

// Asked at every scrape; nothing leaves the sample out (a value that is not known yet).
using GaugeReading = std::function<std::optional<double>()>;
// Writes whole families at scrape time (TextWriter::family, then its samples), for
// series that come and go with what they describe: the peers of a device, say.
using Collector = std::function<void(TextWriter&)>;

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The families live as long as the registry. Without labels the one series shows at
    // once, as 0.
    CounterFamily& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
    HistogramFamily& histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                               std::vector<double> bounds);
    void gauge(std::string name, std::string help, GaugeReading read);
    void collector(Collector write);

    // The exposition of everything registered, in registration order. Safe from many
    // threads, also while more is registered.
    std::string scrape() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void(TextWriter&)>> writers_;
    std::vector<std::unique_ptr<CounterFamily>> counters_;
    std::vector<std::unique_ptr<HistogramFamily>> histograms_;
};

}  // namespace wendal::metrics
