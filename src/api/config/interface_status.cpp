/*
 * Gathers what the host knows of one server's interface and renders it as JSON. The reading asks
 * systemd first, where failure costs only the activeState text, and then the WireGuard control
 * interface, where failure to open or to read the device ends the call with an error. The JSON
 * step works on the finished struct alone and does no reading of its own.
 */
#include "api/config/interface_status.hpp"

#include "base/json_writer.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/systemd.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::apiconfig {

Result<InterfaceStatus> readInterfaceStatus(const WendalServer& server, const std::string& systemdAddress) {
    InterfaceStatus status;
    status.wireguardInterface = server.wireguardInterface;
    // The peers matter more than the unit's state: a manager that cannot be reached, or
    // that refuses to tell, leaves the state empty.
    if (auto systemd = wireguard::SystemdManager::connect(systemdAddress)) {
        if (auto state = systemd->activeState(wireguard::unitName(server))) status.activeState = std::move(state).value();
    }

    auto control = wireguard::Control::open();
    if (!control) return control.error();
    auto device = control->findDevice(server.wireguardInterface);
    // Two levels of answer: an empty result means no such device, which is a valid status with up
    // still false, while a found device holding an error could not be read.
    if (!device) return status;
    if (!*device) return device->error();
    status.up = true;
    status.peers = std::move(**device).peers;
    return status;
}

std::string statusJson(const InterfaceStatus& status) {
    JsonWriter w;
    // About 250 bytes a peer with one allowed IP: one allocation for the usual case.
    w.reserve(128 + status.peers.size() * 256);
    // parseAgentStatus looks up "up", "activeState", "peers" and the six members of a peer by
    // these exact names and fails when one is missing, so a key renamed here must be renamed there
    // too.
    w.beginObject();
    w.key("wireguardInterface").value(status.wireguardInterface);
    w.key("up").value(status.up);
    w.key("activeState").value(status.activeState);
    w.key("peers").beginArray();
    for (const wireguard::PeerState& peer : status.peers) {
        w.beginObject();
        w.key("publicKey").value(wireguard::encodeKey(peer.publicKey));
        w.key("endpoint").value(peer.activity.endpoint);
        w.key("latestHandshake").value(peer.activity.latestHandshake);
        w.key("receivedBytes").value(peer.activity.receivedBytes);
        w.key("sentBytes").value(peer.activity.sentBytes);
        w.key("allowedIps").beginArray();
        for (const wireguard::IpNetwork& network : peer.allowedIps) w.value(wireguard::formatNetwork(network));
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.finish().take();
}

}  // namespace wendal::apiconfig
