#pragma once
// Debian's Prometheus (/usr/bin/prometheus) for a test program: its own configuration and
// storage in a temporary folder, on a free loopback port, scraping the given targets every
// second. Ended by PID, its folder removed, when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace wendal::test {

class PrometheusServer {
public:
    static constexpr const char* kBinary = "/usr/bin/prometheus";
    static bool installed();

    PrometheusServer() = default;
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // jobs: job name -> "host:port" of its one target. Returns once Prometheus is ready.
    [[nodiscard]] Status start(const std::map<std::string, std::string>& jobs);

    // GET /api/v1/query: the "result" of an instant query's answer.
    [[nodiscard]] Result<nlohmann::json> query(const std::string& promql) const;
    // Asks again until the result holds at least `series` series or the wait is over;
    // gives the last result.
    nlohmann::json waitForSeries(const std::string& promql, size_t series = 1,
                                 std::chrono::milliseconds wait = std::chrono::seconds(30)) const;

    std::string log() const;
    unsigned short port() const { return port_; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string dir_;
};

}  // namespace wendal::test
