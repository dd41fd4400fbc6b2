#include "api/ui/outgoing.hpp"

namespace wendal::apiui {

Outgoing::Outgoing(OutgoingSettings settings, OutgoingLimits limits)
    : settings_(std::move(settings)), limits_(limits), client_(http::HttpClient::Options{.trust = settings_.trust}) {}

Status Outgoing::writeConfig(const WendalServer& server) const {
    return apiui::writeConfig(client_, settings_.push, server, limits_.push);
}

Status Outgoing::deleteConfig(const WendalServer& server) const {
    return apiui::deleteConfig(client_, settings_.push, server, limits_.push);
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
