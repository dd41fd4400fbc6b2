#pragma once
// Reading a Prometheus text exposition in tests: the samples of one metric, with their
// labels unescaped, so that a test asks for values rather than for exact lines.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendal::test {

struct MetricSample {
    std::map<std::string, std::string> labels;
    std::string value;  // as written
};

// Every sample of exactly that metric name, in the order written.
std::vector<MetricSample> metricSamples(const std::string& exposition, const std::string& name);

// The value of the one sample of name whose labels include all of `labels`; nothing when
// none or several match.
std::optional<double> metricValue(const std::string& exposition, const std::string& name,
                                  const std::map<std::string, std::string>& labels = {});

// GET /metrics on 127.0.0.1:port; throws unless it answers 200.
std::string scrapeMetrics(unsigned short port);

}  // namespace wendal::test
