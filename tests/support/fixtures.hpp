/*
 * Builds records in memory from a tag, so that different tags give different names and keys;
 * nothing is stored here.
 */
#pragma once
// Small record fixtures shared by the integration tests.
#include <string>

#include "database/records.hpp"

namespace wendal::test {

inline WendalServer makeServer(const std::string& tag, uint16_t port = 51820) {
    WendalServer s;
    s.endpoint = "vpn-" + tag + ".example.org";
    s.mtu = 1420;
    s.persistentKeepalive = 25;
    s.wireguardInterface = "wg-" + tag;
    s.listenPort = port;
    s.address = "10." + std::to_string(port % 250) + ".0.1/24 " + tag;
    s.publicKey = "pub-" + tag;
    s.privateKey = "priv-" + tag;
    s.name = "server " + tag;
    return s;
}

inline Client makeClient(int64_t serverId, const std::string& tag, bool enabled = true) {
    Client c;
    c.name = "client " + tag;
    c.publicKey = "pub-" + tag;
    c.privateKey = "priv-" + tag;
    c.presharedKey = "";
    c.wendalServerId = serverId;
    c.allocatedIp = "10.8.0." + tag + "/32";
    c.allowedIp = "0.0.0.0/0";
    c.enabled = enabled;
    return c;
}

}  // namespace wendal::test
