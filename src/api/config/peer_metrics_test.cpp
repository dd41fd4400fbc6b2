/*
 * Checks the complete metrics text for a small hand-made set of devices, without a database or a
 * real WireGuard device. The helpers build peers from a single key byte and readable network
 * strings, and the one test compares the writer's output as a whole, so order, escaping and line
 * ends count too.
 */
#include "api/config/peer_metrics.hpp"

#include <gtest/gtest.h>

#include "wireguard/keys.hpp"

namespace wendal::apiconfig {
namespace {

// Throws on text that does not parse, so a typing error in the test data fails the test instead of
// passing as an odd network.
wireguard::IpNetwork network(const std::string& text) {
    auto parsed = wireguard::parseNetwork(text);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return *parsed;
}

// Fills the whole key with one byte, so peers stay distinct and keyText with the same byte gives
// the matching label text.
wireguard::PeerState peer(uint8_t keyByte, std::vector<std::string> networks, wireguard::PeerActivity activity) {
    wireguard::PeerState state;
    state.publicKey.fill(keyByte);
    for (const std::string& text : networks) state.allowedIps.push_back(network(text));
    state.activity = activity;
    return state;
}

std::string keyText(uint8_t keyByte) {
    wireguard::Key key;
    key.fill(keyByte);
    return wireguard::encodeKey(key);
}

// The exporter's names and labels, so its dashboards work unchanged; the client's name as
// friendly_name where a client explains the peer, escaped as a label must be.
TEST(PeerMetricsTest, WritesTheExportersFamilies) {
    // Three devices cover the cases: one with a named and an unnamed peer, one that is down, and
    // one after it. The last shows that the label index stays in step across a device without
    // peers.
    std::vector<DevicePeers> devices(3);
    devices[0].wireguardInterface = "wg0";
    devices[0].up = true;
    // The activity's values are endpoint, latest handshake, received and sent, so 1234 must turn
    // up under received and 5678 under sent.
    devices[0].peers = {peer(1, {"10.8.0.2/32", "fd00::2/128"}, {"192.0.2.7:51820", 1765900000, 1234, 5678}),
                        peer(2, {}, {})};
    // Key 9 belongs to no peer here and must leave no trace in the output, while peer 2 has no
    // entry and so must get no friendly_name.
    devices[0].names = {{keyText(1), "Ann's \"phone\""}, {keyText(9), "not on the device"}};
    devices[1].wireguardInterface = "wg1";  // down: no peers, up 0
    devices[2].wireguardInterface = "wg2";
    devices[2].up = true;
    devices[2].peers = {peer(3, {"10.9.0.2/32"}, {"", 0, 7, 0})};
    devices[2].names = {{keyText(3), "laptop"}};

    metrics::TextWriter out;
    writePeerMetrics(out, devices);
    // The quotes in the name are expected with a backslash before them, while the apostrophe stays
    // as it is.
    const std::string a = "interface=\"wg0\",public_key=\"" + keyText(1) +
                          "\",allowed_ips=\"10.8.0.2/32,fd00::2/128\",friendly_name=\"Ann's \\\"phone\\\"\"";
    // A peer without networks keeps its allowed_ips label, with an empty value.
    const std::string b = "interface=\"wg0\",public_key=\"" + keyText(2) + "\",allowed_ips=\"\"";
    const std::string c = "interface=\"wg2\",public_key=\"" + keyText(3) + "\",allowed_ips=\"10.9.0.2/32\",friendly_name=\"laptop\"";
    EXPECT_EQ(out.text(),
              "# HELP wireguard_sent_bytes_total Bytes sent to the peer.\n"
              "# TYPE wireguard_sent_bytes_total counter\n"
              "wireguard_sent_bytes_total{" + a + "} 5678\n"
              "wireguard_sent_bytes_total{" + b + "} 0\n"
              "wireguard_sent_bytes_total{" + c + "} 0\n"
              "# HELP wireguard_received_bytes_total Bytes received from the peer.\n"
              "# TYPE wireguard_received_bytes_total counter\n"
              "wireguard_received_bytes_total{" + a + "} 1234\n"
              "wireguard_received_bytes_total{" + b + "} 0\n"
              "wireguard_received_bytes_total{" + c + "} 7\n"
              "# HELP wireguard_latest_handshake_seconds Time of the latest handshake with the peer, in seconds since "
              "the epoch; 0 for none yet.\n"
              "# TYPE wireguard_latest_handshake_seconds gauge\n"
              "wireguard_latest_handshake_seconds{" + a + "} 1765900000\n"
              "wireguard_latest_handshake_seconds{" + b + "} 0\n"
              "wireguard_latest_handshake_seconds{" + c + "} 0\n"
              "# HELP wendal_wireguard_device_up 1 when the device of a server in the database runs, 0 when it "
              "does not.\n"
              "# TYPE wendal_wireguard_device_up gauge\n"
              "wendal_wireguard_device_up{interface=\"wg0\"} 1\n"
              "wendal_wireguard_device_up{interface=\"wg1\"} 0\n"
              "wendal_wireguard_device_up{interface=\"wg2\"} 1\n");
}

}  // namespace
}  // namespace wendal::apiconfig
