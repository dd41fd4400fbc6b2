/*
 * Keeps counts by label values and writes everything registered as one text when scrape is called.
 * Each registration appends a function to writers_, and scrape runs a copy of that list against a
 * single TextWriter. The registry's mutex guards its lists and each family's mutex guards its
 * series; scrape releases the first before a family takes the second. Counting may go on while a
 * scrape moves from one family to the next, so the text is consistent within a family but no
 * snapshot across them.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <cassert>

namespace wendal::metrics {
namespace {

// Pairs names and values by position. values must be as long as names, which add and cells assert
// before a series is stored.
Labels labelsOf(const std::vector<std::string>& names, const LabelValues& values) {
    Labels labels;
    labels.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], values[i]);
    return labels;
}

}  // namespace

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {
    assert(validMetricName(name_));
    // The empty list is the key of the one series an unlabelled family has. No lock is taken, as
    // no other thread can know the object yet.
    if (labelNames_.empty()) values_[LabelValues{}] = 0;
}

void CounterFamily::add(const LabelValues& values, uint64_t amount) {
    assert(values.size() == labelNames_.size());
    std::lock_guard lock(mutex_);
    // A missing series starts at 0, so an amount of 0 creates it and leaves an existing one
    // unchanged.
    values_[values] += amount;
}

void CounterFamily::write(TextWriter& out) const {
    out.family(name_, help_, Type::counter);
    std::lock_guard lock(mutex_);
    // The map is sorted by label values, so the series keep their order from scrape to scrape,
    // whichever was counted first.
    for (const auto& [values, count] : values_) out.sample(name_, labelsOf(labelNames_, values), count);
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                 std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {
    assert(validMetricName(name_));
    // observe finds the cell by binary search, which needs this order.
    assert(std::is_sorted(bounds_.begin(), bounds_.end()));
    if (labelNames_.empty()) touch({});
}

HistogramCells& HistogramFamily::cells(const LabelValues& values) {
    assert(values.size() == labelNames_.size());
    HistogramCells& cells = values_[values];
    // Counts are empty only in an entry just made by the line above; after this there is at least
    // the "+Inf" cell.
    if (cells.counts.empty()) cells.counts.assign(bounds_.size() + 1, 0);
    return cells;
}

void HistogramFamily::observe(const LabelValues& values, double value) {
    // The first bound the value does not exceed; past the last one, the "+Inf" cell.
    const size_t index = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    // The search reads only the constant bounds and is done before locking. With bounds 0.5 and 1,
    // the value 0.5 gives index 0, 0.7 gives 1 and 3 gives 2, the last cell.
    std::lock_guard lock(mutex_);
    HistogramCells& into = cells(values);
    ++into.counts[index];
    into.sum += value;
}

void HistogramFamily::touch(const LabelValues& values) {
    std::lock_guard lock(mutex_);
    cells(values);
}

void HistogramFamily::write(TextWriter& out) const {
    out.family(name_, help_, Type::histogram);
    std::lock_guard lock(mutex_);
    for (const auto& [values, cells] : values_) out.histogram(name_, labelsOf(labelNames_, values), bounds_, cells);
}

CounterFamily& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
    auto family = std::make_unique<CounterFamily>(std::move(name), std::move(help), std::move(labelNames));
    // Refers to the family on the heap, which stays in place when the pointer is moved and when
    // the vector grows.
    CounterFamily& kept = *family;
    std::lock_guard lock(mutex_);
    // The owner is stored first, so a failure in adding the writer cannot leave a writer whose
    // family is gone.
    counters_.push_back(std::move(family));
    writers_.push_back([&kept](TextWriter& out) { kept.write(out); });
    return kept;
}

HistogramFamily& Registry::histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                     std::vector<double> bounds) {
    auto family = std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(labelNames),
                                                    std::move(bounds));
    HistogramFamily& kept = *family;
    std::lock_guard lock(mutex_);
    histograms_.push_back(std::move(family));
    writers_.push_back([&kept](TextWriter& out) { kept.write(out); });
    return kept;
}

void Registry::gauge(std::string name, std::string help, GaugeReading read) {
    assert(validMetricName(name));
    std::lock_guard lock(mutex_);
    writers_.push_back([name = std::move(name), help = std::move(help), read = std::move(read)](TextWriter& out) {
        out.family(name, help, Type::gauge);
        // The HELP and TYPE lines are already out, so a reading without a value leaves a family
        // with no sample.
        if (std::optional<double> value = read()) out.sample(name, {}, *value);
    });
}

void Registry::collector(Collector write) {
    std::lock_guard lock(mutex_);
    writers_.push_back(std::move(write));
}

std::string Registry::scrape() const {
    // Registration may go on while a scrape runs: the scrape writes what was there when
    // it began, and asks the gauges and collectors without holding the lock.
    std::vector<std::function<void(TextWriter&)>> writers;
    {
        std::lock_guard lock(mutex_);
        writers = writers_;
    }
    TextWriter out;
    // With no lock held here, a collector may itself register something; it shows from the next
    // scrape on.
    for (const auto& write : writers) write(out);
    return out.take();
}

}  // namespace wendal::metrics
