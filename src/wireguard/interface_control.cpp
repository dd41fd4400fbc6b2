#include "wireguard/interface_control.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/quote.hpp"
#include "wireguard/config_file.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/systemd.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wireguard {
namespace {

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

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

Result<wg::DeviceConfig> buildDeviceConfig(const WendalServer& server, const std::vector<Client>& clients) {
    wg::DeviceConfig config;
    auto privateKey = wg::decodeKey(server.privateKey);
    if (!privateKey)
        return Error("the private key of server " + std::to_string(server.id) +
                     " is not a base64 encoded 32-byte key");
    config.privateKey = *privateKey;
    config.listenPort = server.listenPort;

    for (const Client& client : clients) {
        if (!client.enabled) continue;
        wg::PeerConfig peer;
        auto publicKey = wg::decodeKey(client.publicKey);
        if (!publicKey)
            return Error("the public key of client " + std::to_string(client.id) +
                         " is not a base64 encoded 32-byte key");
        peer.publicKey = *publicKey;
        // A preshared key that does not decode (an empty one included) means none.
        peer.presharedKey = wg::decodeKey(client.presharedKey);
        std::string_view rest = client.allocatedIp;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view piece = trimSpace(rest.substr(0, comma));
            if (!piece.empty()) {
                auto network = wg::parseNetwork(piece);
                if (!network)
                    return Error("invalid allowed IP " + goQuote(piece) + " for client " + std::to_string(client.id) +
                                 ": " + network.error().message);
                peer.allowedIps.push_back(*network);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        peer.persistentKeepalive = keepaliveSeconds(server.persistentKeepalive);
        config.peers.push_back(std::move(peer));
    }
    return config;
}

Status updateWireguard(const WendalServer& server, const std::vector<Client>& clients, wg::Control& control) {
    auto config = buildDeviceConfig(server, clients);
    if (!config) return config.error();
    return control.configureDevice(server.wireguardInterface, *config);
}

Status startWireguard(const WendalServer& server, std::chrono::milliseconds startLimit) {
    auto manager = systemd::Manager::connect();
    if (!manager) return manager.error();
    const std::string unit = unitName(server);
    if (auto st = manager->enableUnitFiles(unit); !st) return st;
    // Accepting the job says nothing about wg-quick: an address or key it refuses only
    // shows in the job's result, and without it the caller would report success for an
    // interface that never came up.
    return manager->startUnitAndWait(unit, startLimit);
}

Status startOrUpdateWireguard(const WendalServer& server, const std::vector<Client>& clients) {
    auto control = wg::Control::open();
    if (!control) return control.error();
    // Any failed lookup, not only a missing device, takes the start path: wg-quick then
    // reports what is wrong in the unit's log.
    if (!control->getDevice(server.wireguardInterface)) return startWireguard(server);
    return updateWireguard(server, clients, *control);
}

Status removeWireguard(const WendalServer& server) {
    auto manager = systemd::Manager::connect();
    if (!manager) return manager.error();
    const std::string unit = unitName(server);
    if (auto st = manager->disableUnitFiles(unit); !st) return st;
    auto job = manager->stopUnit(unit);
    if (!job) return job.error();
    // wg-quick's stop reads the configuration file, so the file may go only once the stop
    // job has run; removed earlier, the device would stay up with all its peers.
    return manager->waitForJob(*job, kStopJobLimit);
}

Status DeleteConfig(const WendalServer& server) {
    auto path = getWireguardConfigPath(server);
    if (!path) return path.error();
    // A missing file fails the delete before systemd is asked anything.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Error("cannot remove " + *path + ": " + std::strerror(errno));
    if (auto stopped = removeWireguard(server); !stopped) return stopped;
    if (std::remove(path->c_str()) != 0) return Error("cannot remove " + *path + ": " + std::strerror(errno));
    return {};
}

}  // namespace wendal::wireguard
