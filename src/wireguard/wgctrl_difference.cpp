#include "wireguard/wgctrl_difference.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace wendal::wireguard {
namespace {

struct NetworkLess {
    bool operator()(const IpNetwork& a, const IpNetwork& b) const { return networkBefore(a, b); }
};

bool isZero(const Key& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t byte) { return byte == 0; });
}

std::vector<IpNetwork> sortedNetworks(std::vector<IpNetwork> networks) {
    std::sort(networks.begin(), networks.end(), networkBefore);
    networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
    return networks;
}

}  // namespace

bool networkBefore(const IpNetwork& a, const IpNetwork& b) {
    return std::tie(a.family, a.address, a.prefixLength) < std::tie(b.family, b.address, b.prefixLength);
}

Key clampPrivateKey(Key key) {
    // An all-zero key means "no key"; devices keep it as it is.
    if (isZero(key)) return key;
    key[0] &= 248;
    key[31] = static_cast<uint8_t>((key[31] & 127) | 64);
    return key;
}

DeviceState intendedState(const DeviceConfig& config) {
    DeviceState state;
    state.privateKey = clampPrivateKey(config.privateKey);
    state.listenPort = config.listenPort;
    std::map<Key, size_t> peerIndex;
    std::map<IpNetwork, size_t, NetworkLess> owner;
    for (const PeerConfig& peer : config.peers) {
        auto [at, added] = peerIndex.try_emplace(peer.publicKey, state.peers.size());
        if (added) state.peers.push_back(PeerState{peer.publicKey, {}, 0, {}});
        PeerState& entry = state.peers[at->second];
        // A later entry for the same key updates the peer: a preshared key it lacks leaves
        // the earlier one in place, its allowed IPs are added.
        if (peer.presharedKey) entry.presharedKey = *peer.presharedKey;
        entry.persistentKeepalive = peer.persistentKeepalive;
        for (const IpNetwork& network : peer.allowedIps) owner[network] = at->second;
    }
    for (const auto& [network, index] : owner) state.peers[index].allowedIps.push_back(network);
    return state;
}

DeviceChange changeBetween(const DeviceState& current, const DeviceState& wanted) {
    DeviceChange change;
    if (wanted.privateKey != current.privateKey) change.privateKey = wanted.privateKey;
    if (wanted.listenPort != current.listenPort) change.listenPort = wanted.listenPort;

    std::map<Key, const PeerState*> held;
    for (const PeerState& peer : current.peers) held.emplace(peer.publicKey, &peer);
    std::map<Key, const PeerState*> kept;
    for (const PeerState& peer : wanted.peers) kept.emplace(peer.publicKey, &peer);

    for (const PeerState& peer : current.peers)
        if (!kept.contains(peer.publicKey)) change.peers.push_back(PeerChange{.publicKey = peer.publicKey, .remove = true});
    // With no peer in common there is no session to keep, and devices drop all peers at
    // once faster than one by one.
    if (!current.peers.empty() && change.peers.size() == current.peers.size()) {
        change.replacePeers = true;
        change.peers.clear();
    }

    const PeerState absent;
    for (const PeerState& peer : wanted.peers) {
        auto found = held.find(peer.publicKey);
        const bool isNew = found == held.end();
        const PeerState& before = isNew ? absent : *found->second;
        PeerChange entry{.publicKey = peer.publicKey};
        if (peer.presharedKey != before.presharedKey) entry.presharedKey = peer.presharedKey;
        if (peer.persistentKeepalive != before.persistentKeepalive) entry.persistentKeepalive = peer.persistentKeepalive;
        // The wanted lists are disjoint, so which peer of the request takes an allowed IP
        // over from another one does not depend on their order.
        if (sortedNetworks(before.allowedIps) != sortedNetworks(peer.allowedIps)) {
            entry.replaceAllowedIps = !isNew;
            entry.allowedIps = peer.allowedIps;
        }
        if (isNew || entry.presharedKey || entry.persistentKeepalive || entry.replaceAllowedIps)
            change.peers.push_back(std::move(entry));
    }
    return change;
}

DeviceChange fullReplacement(const DeviceConfig& config) {
    DeviceChange change;
    change.privateKey = config.privateKey;
    change.listenPort = config.listenPort;
    change.replacePeers = true;
    for (const PeerConfig& peer : config.peers)
        change.peers.push_back(PeerChange{.publicKey = peer.publicKey,
                                          .presharedKey = peer.presharedKey,
                                          .persistentKeepalive = peer.persistentKeepalive,
                                          .allowedIps = peer.allowedIps});
    return change;
}

}  // namespace wendal::wireguard
