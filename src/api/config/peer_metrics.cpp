/*
 * Turns the WireGuard devices of the servers in the database into Prometheus text. At a scrape the
 * registered collector reads servers and clients from the database, looks up each server's device,
 * pairs peers with client names by public key, and hands the list to the writer. The writer walks
 * that list several times in the same order, which is what ties a prepared label set to its peer.
 */
#include "api/config/peer_metrics.hpp"

#include "base/log.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::apiconfig {
namespace {

// The exporter's form: every allowed IP with its prefix length, joined by commas.
std::string allowedIpsLabel(const std::vector<wireguard::IpNetwork>& networks) {
    std::string text;
    for (const wireguard::IpNetwork& network : networks) {
        if (!text.empty()) text += ',';
        text += wireguard::formatNetwork(network);
    }
    return text;
}

}  // namespace

void writePeerMetrics(metrics::TextWriter& out, const std::vector<DevicePeers>& devices) {
    // Labels are made and escaped once per peer and shared by its three samples: at
    // 10,000 peers they are most of the scrape.
    std::vector<std::string> labels;
    size_t peers = 0;
    for (const DevicePeers& device : devices) peers += device.peers.size();
    labels.reserve(peers);
    for (const DevicePeers& device : devices) {
        for (const wireguard::PeerState& peer : device.peers) {
            // The names map is keyed by base64 text, so the raw key is encoded once and serves
            // both as label and as lookup key.
            std::string key = wireguard::encodeKey(peer.publicKey);
            metrics::Labels peerLabels{{"interface", device.wireguardInterface},
                                       {"public_key", key},
                                       {"allowed_ips", allowedIpsLabel(peer.allowedIps)}};
            if (auto name = device.names.find(key); name != device.names.end())
                peerLabels.emplace_back("friendly_name", name->second);
            labels.push_back(metrics::renderLabels(peerLabels));
        }
    }
    // An estimate from the first peer's labels, with 48 bytes a line for the rest: 10 peers with
    // 150 bytes of labels reserve 3 * 10 * 198 = 5940 bytes. The empty check is needed because
    // front() on an empty vector is undefined.
    out.reserve(3 * (peers * (labels.empty() ? 0 : labels.front().size() + 48)));
    const auto family = [&](const char* name, const char* help, metrics::Type type, auto value) {
        out.family(name, help, type);
        // Restarts at 0 for each family and advances once per peer. The two loops must visit
        // devices and peers exactly as the label loop above did, or samples would carry another
        // peer's labels.
        size_t index = 0;
        for (const DevicePeers& device : devices)
            for (const wireguard::PeerState& peer : device.peers) out.renderedSample(name, labels[index++], value(peer.activity));
    };
    family("wireguard_sent_bytes_total", "Bytes sent to the peer.", metrics::Type::counter,
           [](const wireguard::PeerActivity& a) { return a.sentBytes; });
    family("wireguard_received_bytes_total", "Bytes received from the peer.", metrics::Type::counter,
           [](const wireguard::PeerActivity& a) { return a.receivedBytes; });
    family("wireguard_latest_handshake_seconds", "Time of the latest handshake with the peer, in seconds since the "
           "epoch; 0 for none yet.", metrics::Type::gauge,
           [](const wireguard::PeerActivity& a) { return a.latestHandshake; });

    out.family("wendal_wireguard_device_up", "1 when the device of a server in the database runs, 0 when it does not.",
               metrics::Type::gauge);
    for (const DevicePeers& device : devices)
        out.sample("wendal_wireguard_device_up", {{"interface", device.wireguardInterface}},
                   static_cast<uint64_t>(device.up ? 1 : 0));
}

Result<std::vector<DevicePeers>> readDevicePeers(DbMap& db) {
    // Only what the labels need: no key but the public one leaves the database.
    auto servers = db.select<WendalServer>("SELECT id, wireguard_interface FROM wendal_servers ORDER BY id");
    if (!servers) return servers.error();
    auto clients = db.select<Client>("SELECT name, public_key, wendal_server_id FROM clients ORDER BY id");
    if (!clients) return clients.error();
    // Grouped by server first, so a key known to one server never names a peer on another's
    // device. emplace keeps the first entry, so of two clients of one server with the same key the
    // one with the lower id gives the name.
    std::map<int64_t, std::map<std::string, std::string>> namesByServer;
    for (Client& client : *clients) namesByServer[client.wendalServerId].emplace(client.publicKey, std::move(client.name));

    auto control = wireguard::Control::open();
    if (!control) return control.error();
    std::vector<DevicePeers> devices;
    devices.reserve(servers->size());
    for (const WendalServer& server : *servers) {
        DevicePeers device;
        device.wireguardInterface = server.wireguardInterface;
        auto found = control->findDevice(server.wireguardInterface);
        // An unreadable device is skipped entirely, so it gets no up sample at all; 0 is kept for
        // a device that does not exist.
        if (found && !*found) {
            logLine("metrics: cannot read the device " + server.wireguardInterface + ": " + found->error().message);
            continue;
        }
        if (found) {
            device.up = true;
            device.peers = std::move(**found).peers;
            device.names = std::move(namesByServer[server.id]);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

void addPeerMetrics(metrics::Registry& registry, DbMap& db) {
    // The collector holds db by reference, so the DbMap must outlive the collector's use by the
    // registry.
    registry.collector([&db](metrics::TextWriter& out) {
        auto devices = readDevicePeers(db);
        if (!devices) logLine("metrics: cannot read the WireGuard peers: " + devices.error().message);
        // On failure an empty list is written: the families still appear with their help and type,
        // but without samples.
        writePeerMetrics(out, devices ? *devices : std::vector<DevicePeers>{});
    });
}

}  // namespace wendal::apiconfig
