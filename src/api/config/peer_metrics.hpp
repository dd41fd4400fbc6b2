#pragma once
// The host's WireGuard peers for Prometheus, under the names and labels of the widely used
// WireGuard exporter (wireguard_sent_bytes_total, wireguard_received_bytes_total,
// wireguard_latest_handshake_seconds with interface, public_key, allowed_ips and
// friendly_name), so that dashboards made for it work unchanged. The friendly name is the
// client's name in the database.
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/db_map.hpp"
#include "metrics/registry.hpp"
#include "wireguard/device.hpp"

namespace wendal::apiconfig {

// One server's device as read for a scrape.
struct DevicePeers {
    std::string wireguardInterface;
    bool up = false;  // a device of that name answered
    std::vector<wireguard::PeerState> peers;
    std::map<std::string, std::string> names;  // public key in base64 -> the client's name
};

// The three peer families, then wendal_wireguard_device_up per interface. A peer no client
// explains has no friendly_name label.
void writePeerMetrics(metrics::TextWriter& out, const std::vector<DevicePeers>& devices);

// Every server's device, read now over netlink or UAPI, with its clients' names. A device
// that cannot be read is left out and the reason logged; a database that cannot be read
// fails the whole.
Result<std::vector<DevicePeers>> readDevicePeers(DbMap& db);

// Registers the collector that reads the devices at every scrape.
void addPeerMetrics(metrics::Registry& registry, DbMap& db);

}  // namespace wendal::apiconfig
