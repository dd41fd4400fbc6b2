#pragma once
// The calls out that a change waits for: the push to the config listener and the change
// notification to Quorvel. They share one client, and with it its kept connections.
#include <chrono>
#include <functional>
#include <string_view>

#include "api/ui/agent_status.hpp"
#include "api/ui/config_push.hpp"
#include "base/result.hpp"
#include "database/records.hpp"
#include "http/client.hpp"
#include "quorvel/quorvel.hpp"

namespace wendal::apiui {

struct OutgoingSettings {
    PushSettings push;
    quorvel::Settings quorvel;
    http::TrustSettings trust;  // SSL_CERT_FILE, SSL_CERT_DIR: for a Quorvel with a private CA
};

// Time limits of the calls out that a change waits for.
struct OutgoingLimits {
    std::chrono::milliseconds push = kPushTimeout;
    std::chrono::milliseconds notify = quorvel::kNotifyTimeout;
};

// Told of every push to the listener once it has ended: "write" or "delete", how long it
// took, and whether the listener applied it.
using PushObserver = std::function<void(std::string_view operation, std::chrono::duration<double> took, bool applied)>;

class Outgoing {
public:
    explicit Outgoing(OutgoingSettings settings, OutgoingLimits limits = {}, PushObserver observer = {});

    [[nodiscard]] Status writeConfig(const WendalServer& server) const;
    [[nodiscard]] Status deleteConfig(const WendalServer& server) const;
    [[nodiscard]] Status notifyServerChange(const WendalServer& server) const;
    [[nodiscard]] Status notifyClientChange(const Client& client) const;
    // The agent's report of the server's interface, within the push's time limit.
    [[nodiscard]] Result<AgentStatus> readStatus(const WendalServer& server) const;

private:
    Status observed(std::string_view operation, const std::function<Status()>& push) const;

    OutgoingSettings settings_;
    OutgoingLimits limits_;
    PushObserver observer_;
    // No overall limit of its own: each call sets one.
    http::HttpClient client_;
};

}  // namespace wendal::apiui
