/*
 * Fetches the metrics page and picks values out of its text. metricValue filters what
 * metricSamples parses, and both work on any exposition string, so only scrapeMetrics needs a
 * server.
 */
#include "support/metrics_text.hpp"

#include <sstream>
#include <stdexcept>

#include "support/http_client.hpp"

namespace wendal::test {

std::vector<MetricSample> metricSamples(const std::string& exposition, const std::string& name) {
    std::vector<MetricSample> samples;
    std::istringstream in(exposition);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0 || line.size() == name.size()) continue;
        size_t at = name.size();
        // The name must end here, so asking for "jobs" skips "jobs_total". Comment lines already
        // failed the prefix test, as they start with '#'.
        if (line[at] != '{' && line[at] != ' ') continue;
        MetricSample sample;
        if (line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                // For {code="200",path="/a"} the first round takes code and 200, steps over the
                // comma and starts the next at path.
                const size_t equals = line.find("=\"", at);
                if (equals == std::string::npos) throw std::runtime_error("bad sample line: " + line);
                std::string label = line.substr(at, equals - at), value;
                for (at = equals + 2; at < line.size() && line[at] != '"'; ++at) {
                    if (line[at] != '\\') {
                        value += line[at];
                        continue;
                    }
                    const char escaped = line.at(++at);
                    value += escaped == 'n' ? '\n' : escaped;
                }
                sample.labels[label] = value;
                ++at;  // the closing quote
                if (at < line.size() && line[at] == ',') ++at;
            }
            ++at;  // the closing brace
        }
        // at stands on the space before the value; a timestamp after the value would stay in the
        // text.
        sample.value = line.substr(at + 1);
        samples.push_back(std::move(sample));
    }
    return samples;
}

std::optional<double> metricValue(const std::string& exposition, const std::string& name,
                                  const std::map<std::string, std::string>& labels) {
    std::optional<double> found;
    for (const MetricSample& sample : metricSamples(exposition, name)) {
        bool matches = true;
        for (const auto& [label, value] : labels) {
            auto it = sample.labels.find(label);
            matches = matches && it != sample.labels.end() && it->second == value;
        }
        if (!matches) continue;
        // A second match makes the answer ambiguous, so the first value is dropped too.
        if (found) return std::nullopt;
        // stod also reads +Inf and NaN, and stops at the first character past the number.
        found = std::stod(sample.value);
    }
    return found;
}

std::string scrapeMetrics(unsigned short port) {
    HttpAnswer answer = httpRequest(port, "GET", "/metrics");
    if (answer.status != 200) throw std::runtime_error("GET /metrics answered " + std::to_string(answer.status));
    return answer.body;
}

}  // namespace wendal::test
