#pragma once
// Runs tests/standin's systemd-standin for a test: a manager on a unix socket that records
// the calls it gets and really runs wg-quick for wg-quick@X.service. The executable's path
// comes from the environment variable WENDAL_SYSTEMD_STANDIN.
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"

namespace wendal::test {

class SystemdStandin {
public:
    SystemdStandin() = default;
    ~SystemdStandin() { stop(); }
    SystemdStandin(const SystemdStandin&) = delete;
    SystemdStandin& operator=(const SystemdStandin&) = delete;

    // Spawns the stand-in on socketPath and returns once it accepts connections.
    // configDir holds the X.conf files for wg-quick@X.service; extraArgs are passed on
    // (for example {"--fail-method", "StartUnit"}, or {"--job-result", "failed"}).
    [[nodiscard]] Status start(const std::string& socketPath, const std::string& recordFile,
                               const std::string& configDir, const std::vector<std::string>& extraArgs = {});
    // Kills the stand-in and removes its socket; devices it brought up stay up.
    void stop();

    // The recorded lines, oldest first (see tests/standin/systemd_standin.cpp).
    std::vector<std::string> calls() const;
    // The D-Bus address of the socket, for WENDAL_SYSTEMD_ADDRESS.
    std::string address() const;

private:
    pid_t pid_ = -1;
    std::string socketPath_;
    std::string recordFile_;
};

}  // namespace wendal::test
