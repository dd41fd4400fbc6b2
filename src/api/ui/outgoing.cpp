/*
 * Binds the stored settings and time limits to the free functions that make the calls. Pushes run
 * through observed, which times them for the observer; notifications and status reads go straight
 * out and are not reported to it.
 */
#include "api/ui/outgoing.hpp"

namespace wendal::apiui {

// The client reads settings_.trust, not the moved-from parameter. This relies on settings_ being
// declared before client_, as members are initialized in declaration order.
Outgoing::Outgoing(OutgoingSettings settings, OutgoingLimits limits, PushObserver observer)
    : settings_(std::move(settings)),
      limits_(limits),
      observer_(std::move(observer)),
      client_(http::HttpClient::Options{.trust = settings_.trust}) {}

Status Outgoing::observed(std::string_view operation, const std::function<Status()>& push) const {
    // Without an observer the push runs untimed; calling an empty std::function would throw.
    if (!observer_) return push();
    const auto start = std::chrono::steady_clock::now();
    Status pushed = push();
    observer_(operation, std::chrono::steady_clock::now() - start, pushed.ok());
    return pushed;
}

Status Outgoing::writeConfig(const WendalServer& server) const {
    // The qualifier is needed: inside the class, plain writeConfig finds this member, which hides
    // the free function.
    return observed("write", [&] { return apiui::writeConfig(client_, settings_.push, server, limits_.push); });
}

Status Outgoing::deleteConfig(const WendalServer& server) const {
    return observed("delete", [&] { return apiui::deleteConfig(client_, settings_.push, server, limits_.push); });
}

Status Outgoing::notifyServerChange(const WendalServer& server) const {
    return quorvel::NotifyServerChange(client_, settings_.quorvel, server, limits_.notify);
}

Status Outgoing::notifyClientChange(const Client& client) const {
    return quorvel::NotifyClientChange(client_, settings_.quorvel, client, limits_.notify);
}

Result<AgentStatus> Outgoing::readStatus(const WendalServer& server) const {
    return readAgentStatus(client_, settings_.push, server, limits_.push);
}

}  // namespace wendal::apiui
