#include "wireguard/interface_control.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/systemd.hpp"
#include "wireguard/wgctrl_difference.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wireguard {
namespace {

// The device's interval is 16 bits wide; larger or negative values cannot mean anything
// else than "as long as possible" or "off".
uint16_t keepaliveSeconds(int64_t value) {
    if (value < 0) return 0;
    if (value > 65535) return 65535;
    return static_cast<uint16_t>(value);
}

}  // namespace

// systemd's own default for how long a unit may take to stop.
constexpr std::chrono::seconds kStopJobLimit{90};

std::string unitName(const WendalServer& server) { return "wg-quick@" + server.wireguardInterface + ".service"; }

Result<PeerConfig> buildPeerConfig(const Client& client, uint16_t keepalive) {
    PeerConfig peer;
    auto publicKey = decodeKey(client.publicKey);
    if (!publicKey)
        return Error("the public key of client " + std::to_string(client.id) + " is not a base64 encoded 32-byte key");
    peer.publicKey = *publicKey;
    // A preshared key that does not decode (an empty one included) means none.
    peer.presharedKey = decodeKey(client.presharedKey);
    std::string_view rest = client.allocatedIp;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = trim(rest.substr(0, comma), kAsciiSpace);
        if (!piece.empty()) {
            auto network = parseNetwork(piece);
            if (!network)
                return Error("invalid allowed IP " + goQuote(piece) + " for client " + std::to_string(client.id) + ": " +
                             network.error().message);
            peer.allowedIps.push_back(*network);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    peer.persistentKeepalive = keepalive;
    return peer;
}

Result<DeviceConfig> buildDeviceConfig(const WendalServer& server, const std::vector<Client>& clients) {
    DeviceConfig config;
    const uint16_t keepalive = keepaliveSeconds(server.persistentKeepalive);
    auto privateKey = decodeKey(server.privateKey);
    if (!privateKey)
        return Error("the private key of server " + std::to_string(server.id) +
                     " is not a base64 encoded 32-byte key");
    config.privateKey = *privateKey;
    config.listenPort = server.listenPort;

    for (const Client& client : clients) {
        if (!client.enabled) continue;
        auto peer = buildPeerConfig(client, keepalive);
        if (!peer) return peer.error();
        config.peers.push_back(std::move(peer).value());
    }
    return config;
}

Status updateWireguard(const WendalServer& server, const std::vector<Client>& clients,
                       const Result<DeviceState>& current, Control& control) {
    auto config = buildDeviceConfig(server, clients);
    if (!config) return config.error();
    if (!current) return current.error();
    const DeviceChange change = changeBetween(*current, intendedState(*config));
    if (change.empty()) return Status::success();
    return control.setDevice(server.wireguardInterface, change);
}

Status startWireguard(const WendalServer& server, const std::string& systemdAddress,
                      std::chrono::milliseconds startLimit) {
    auto manager = SystemdManager::connect(systemdAddress);
    if (!manager) return manager.error();
    const std::string unit = unitName(server);
    if (auto st = manager->enableUnitFiles(unit); !st) return st;
    // Accepting the job says nothing about wg-quick: an address or key it refuses only
    // shows in the job's result, and without it the caller would report success for an
    // interface that never came up.
    return manager->startUnitAndWait(unit, startLimit);
}

Status removeWireguard(const WendalServer& server, const std::string& systemdAddress) {
    auto manager = SystemdManager::connect(systemdAddress);
    if (!manager) return manager.error();
    const std::string unit = unitName(server);
    if (auto st = manager->disableUnitFiles(unit); !st) return st;
    auto job = manager->stopUnit(unit);
    if (!job) return job.error();
    // wg-quick's stop reads the configuration file, so the file may go only once the stop
    // job has run; removed earlier, the device would stay up with all its peers.
    return manager->waitForJob(*job, kStopJobLimit);
}

}  // namespace wendal::wireguard
