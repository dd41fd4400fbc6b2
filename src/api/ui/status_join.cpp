/*
 * Compares the clients stored for a server with the peers its device reports and writes the result
 * as one JSON object. Peers are indexed by decoded key, each client is looked up there and given
 * at most one drift word, and the peers claimed by enabled clients are remembered; the rest are
 * listed as unexplained. Both passes can clear inSync, so it is written after them.
 */
#include "api/ui/status_join.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/json_writer.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/wgctrl_difference.hpp"

namespace wendal::apiui {
namespace {

// Lets networks live in a std::set, so that two lists compare equal whatever their order or
// repeats.
struct NetworkLess {
    bool operator()(const wireguard::IpNetwork& a, const wireguard::IpNetwork& b) const {
        return wireguard::networkBefore(a, b);
    }
};
using NetworkSet = std::set<wireguard::IpNetwork, NetworkLess>;

// What the device should run for one client: nullopt for a key or an address that does not
// parse, which no push can have brought to the device.
struct Wanted {
    std::optional<wireguard::Key> key;
    std::optional<NetworkSet> allowedIps;
};

Wanted wantedOf(const Client& client) {
    Wanted wanted;
    wanted.key = wireguard::decodeKey(client.publicKey);
    if (auto peer = wireguard::buildPeerConfig(client, 0))
        wanted.allowedIps = NetworkSet(peer->allowedIps.begin(), peer->allowedIps.end());
    return wanted;
}

// The device's networks; a text that does not parse matches nothing we would send.
std::optional<NetworkSet> networksOf(const AgentPeer& peer) {
    NetworkSet networks;
    for (const std::string& text : peer.allowedIps) {
        auto network = wireguard::parseNetwork(text);
        // One unreadable text discards the whole list, so the peer cannot match on the networks
        // that did parse.
        if (!network) return std::nullopt;
        networks.insert(*network);
    }
    return networks;
}

// Without a peer the values come from a default AgentPeer, so a client the device lacks still has
// all five members.
void writeActivity(JsonWriter& w, const AgentPeer* peer) {
    static const AgentPeer kNone;
    const AgentPeer& p = peer ? *peer : kNone;
    w.key("latestHandshake").value(p.latestHandshake);
    w.key("endpoint").value(p.endpoint);
    w.key("receivedBytes").value(p.receivedBytes);
    w.key("sentBytes").value(p.sentBytes);
    w.key("allowedIps").beginArray();
    for (const std::string& network : p.allowedIps) w.value(network);
    w.endArray();
}

}  // namespace

std::string serverStatusJson(const WendalServer& server, const AgentStatus& agent, const std::vector<Client>& clients,
                             int64_t now, const StatusSettings& settings) {
    // The pointers refer into agent.peers. A peer whose key does not decode gets no entry, and of
    // two with the same key emplace keeps the first; the ones left out end up unexplained.
    std::map<wireguard::Key, const AgentPeer*> onDevice;
    for (const AgentPeer& peer : agent.peers)
        if (auto key = wireguard::decodeKey(peer.publicKey)) onDevice.emplace(*key, &peer);
    std::set<const AgentPeer*> explained;

    JsonWriter w;
    w.reserve(256 + (clients.size() + agent.peers.size()) * 320);
    bool inSync = true;
    w.beginObject();
    w.key("id").value(server.id);
    w.key("wireguardInterface").value(server.wireguardInterface);
    w.key("up").value(agent.up);
    w.key("activeState").value(agent.activeState);
    w.key("clients").beginArray();
    for (const Client& client : clients) {
        const Wanted wanted = wantedOf(client);
        const AgentPeer* peer = nullptr;
        if (auto found = wanted.key ? onDevice.find(*wanted.key) : onDevice.end(); found != onDevice.end())
            peer = found->second;
        // The three conditions exclude each other, so their order does not matter. A disabled
        // client without a peer keeps "".
        const char* drift = "";
        if (client.enabled && !peer) drift = kDriftMissing;
        // The test for absent wanted networks is needed because two empty optionals compare equal:
        // a client and a peer that both fail to parse would otherwise count as matching.
        if (client.enabled && peer && (!wanted.allowedIps || networksOf(*peer) != wanted.allowedIps))
            drift = kDriftAllowedIps;
        if (!client.enabled && peer) drift = kDriftDisabled;
        // A peer with other allowed IPs is still explained, since its client already shows the
        // drift. A disabled client's peer is not, so it appears both as drift and among the
        // unexplained.
        if (client.enabled && peer) explained.insert(peer);
        if (*drift) inSync = false;

        // A latestHandshake of 0 means none. The limit is inclusive: with the default, an age of
        // 180 seconds is online and 181 is not.
        const bool online = peer && peer->latestHandshake != 0 && now - peer->latestHandshake <= settings.onlineWithin.count();
        w.beginObject();
        w.key("id").value(client.id);
        w.key("name").value(client.name);
        w.key("publicKey").value(client.publicKey);
        w.key("enabled").value(client.enabled);
        w.key("online").value(online);
        writeActivity(w, peer);
        w.key("drift").value(drift);
        w.endObject();
    }
    w.endArray();
    w.key("unexplainedPeers").beginArray();
    for (const AgentPeer& peer : agent.peers) {
        // Peers are recognised by address, so both loops over agent.peers must go by reference.
        if (explained.contains(&peer)) continue;
        inSync = false;
        w.beginObject();
        w.key("publicKey").value(peer.publicKey);
        writeActivity(w, &peer);
        w.endObject();
    }
    w.endArray();
    w.key("inSync").value(inSync);
    w.endObject();
    return w.finish().take();
}

}  // namespace wendal::apiui
