/*
 * Checks both halves of a device update without touching a device: what a configuration amounts to
 * once repeated peers and contested networks are settled, and which request leads from one fixed
 * state to each wanted state in a table. Requests are compared as short strings, so a field sent
 * needlessly fails a case just as a missing one does.
 */
#include "wireguard/wgctrl_difference.hpp"

#include <gtest/gtest.h>

namespace wendal::wireguard {
namespace {

// Filling all bytes with one value lets describe tell keys apart by their first byte.
Key keyOf(uint8_t value) {
    Key key;
    key.fill(value);
    return key;
}

IpNetwork net(const char* text) { return parseNetwork(text).value(); }

TEST(IntendedStateTest, FollowsWhatReplacingAllPeersGives) {
    DeviceConfig config;
    config.privateKey = keyOf(0xFF);
    config.listenPort = 51820;
    config.peers = {
        {keyOf(1), keyOf(9), 25, {net("10.8.0.3/32"), net("10.8.0.2/32"), net("10.8.0.2/32")}},
        {keyOf(2), std::nullopt, 25, {net("10.8.0.3/32")}},  // takes 10.8.0.3 over from the first
        {keyOf(1), std::nullopt, 25, {net("fd00::1/128")}},  // the same peer again: keeps its psk, adds an IP
        {keyOf(3), Key{}, 0, {}},                             // an all-zero psk is none
    };
    const DeviceState state = intendedState(config);

    // Clamping changes two bytes: 0xFF & 248 is 0xF8, and (0xFF & 127) | 64 is 0x7F.
    Key clamped = keyOf(0xFF);
    clamped[0] = 0xF8;
    clamped[31] = 0x7F;
    const DeviceState expected{clamped, 51820,
                               {{keyOf(1), keyOf(9), 25, {net("10.8.0.2/32"), net("fd00::1/128")}},
                                {keyOf(2), Key{}, 25, {net("10.8.0.3/32")}},
                                {keyOf(3), Key{}, 0, {}}}};
    EXPECT_TRUE(state == expected);
    EXPECT_EQ(clampPrivateKey(Key{}), Key{});  // no key stays no key
}

// Fields that are not set are left out, so an empty request gives an empty string. A changed
// private key shows only as "key", without its value.
std::string describe(const DeviceChange& change) {
    std::string out;
    if (change.replacePeers) out += "replace ";
    if (change.privateKey) out += "key ";
    if (change.listenPort) out += "port=" + std::to_string(*change.listenPort) + " ";
    for (const PeerChange& peer : change.peers) {
        out += std::to_string(peer.publicKey[0]);
        if (peer.remove) out += ":remove";
        if (peer.presharedKey) out += ":psk=" + std::to_string((*peer.presharedKey)[0]);
        if (peer.persistentKeepalive) out += ":keepalive=" + std::to_string(*peer.persistentKeepalive);
        if (peer.replaceAllowedIps) out += ":replace";
        for (const IpNetwork& ip : peer.allowedIps) out += ":" + formatNetwork(ip);
        out += " ";
    }
    return out;
}

TEST(ChangeBetweenTest, SendsOnlyWhatDiffers) {
    const DeviceState current{keyOf(0x40), 51820,
                              {{keyOf(1), keyOf(9), 25, {net("10.8.0.2/32"), net("fd00::2/128")}},
                               {keyOf(2), Key{}, 25, {net("10.8.0.3/32")}}}};
    const auto with = [&](auto edit) {
        DeviceState wanted = current;
        edit(wanted);
        return wanted;
    };
    // A new peer is compared with a blank one, so keepalive 25 is sent for it but 0 is not. When
    // no current peer stays, the single removals give way to one "replace".
    const struct {
        const char* what;
        DeviceState wanted;
        std::string change;
    } cases[] = {
        {"nothing differs", current, ""},
        {"allowed IPs in another order", with([](DeviceState& d) { std::swap(d.peers[0].allowedIps[0], d.peers[0].allowedIps[1]); }), ""},
        {"peers in another order", with([](DeviceState& d) { std::swap(d.peers[0], d.peers[1]); }), ""},
        {"new private key", with([](DeviceState& d) { d.privateKey = keyOf(0x50); }), "key "},
        {"new port", with([](DeviceState& d) { d.listenPort = 51821; }), "port=51821 "},
        {"peer added", with([](DeviceState& d) { d.peers.push_back({keyOf(3), Key{}, 25, {net("10.8.0.4/32")}}); }),
         "3:keepalive=25:10.8.0.4/32 "},
        {"peer without anything added", with([](DeviceState& d) { d.peers.push_back({keyOf(3), Key{}, 0, {}}); }), "3 "},
        {"peer removed", with([](DeviceState& d) { d.peers.erase(d.peers.begin()); }), "1:remove "},
        {"preshared key cleared", with([](DeviceState& d) { d.peers[0].presharedKey = Key{}; }), "1:psk=0 "},
        {"preshared key set", with([](DeviceState& d) { d.peers[1].presharedKey = keyOf(7); }), "2:psk=7 "},
        {"keepalive off", with([](DeviceState& d) { for (auto& p : d.peers) p.persistentKeepalive = 0; }),
         "1:keepalive=0 2:keepalive=0 "},
        {"allowed IP moved", with([](DeviceState& d) {
             d.peers[0].allowedIps = {net("fd00::2/128")};
             d.peers[1].allowedIps = {net("10.8.0.2/32"), net("10.8.0.3/32")};
         }),
         "1:replace:fd00::2/128 2:replace:10.8.0.2/32:10.8.0.3/32 "},
        {"allowed IPs emptied", with([](DeviceState& d) { d.peers[1].allowedIps.clear(); }), "2:replace "},
        {"everything new", DeviceState{keyOf(0x50), 1, {{keyOf(5), Key{}, 0, {net("10.1.0.0/16")}}}},
         "replace key port=1 5:10.1.0.0/16 "},
        {"all peers gone", DeviceState{keyOf(0x40), 51820, {}}, "replace "},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(changeBetween(current, c.wanted)), c.change) << c.what;
    // configureDevice skips the request when empty() holds, so that is checked apart from the
    // string.
    EXPECT_TRUE(changeBetween(current, current).empty());
}

}  // namespace
}  // namespace wendal::wireguard
