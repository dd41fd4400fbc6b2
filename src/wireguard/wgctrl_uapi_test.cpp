/*
 * Checks the text protocol as plain strings, with no socket and no device. Requests are built from
 * a change and compared whole; hand-written answers are parsed into a device or into an error
 * whose message is compared. A full configuration goes through fullReplacement first, which turns
 * it into the change the builder takes. Two helpers give the same key as bytes and as hex text,
 * and they must agree for the expected texts to hold.
 */
#include "wireguard/wgctrl_uapi.hpp"

#include <gtest/gtest.h>

#include "wireguard/wgctrl_difference.hpp"

namespace wendal::wireguard {
namespace {

Key keyOf(uint8_t value) {
    Key key;
    key.fill(value);
    return key;
}

// One pair repeated 32 times makes the 64 digits of a key, so hexOf("ab") is the text of
// keyOf(0xAB). A single digit gives only 32 characters, which a failure case below uses as a key
// of the wrong length.
std::string hexOf(const char* pair) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += pair;
    return hex;
}

TEST(UapiRequestTest, SetRequestText) {
    DeviceConfig config;
    config.privateKey = keyOf(0xAB);
    config.listenPort = 51820;
    config.peers.push_back({keyOf(0x01), keyOf(0xEF), 25,
                            {parseNetwork("10.8.0.5/24").value(), parseNetwork("fd00::2/128").value()}});
    // A preshared key that is not given leaves out its line, while a keepalive of 0 is a value to
    // set and is written.
    config.peers.push_back({keyOf(0x02), std::nullopt, 0, {}});

    // The order of lines carries meaning: a public_key line opens a peer and the lines after it
    // apply to that peer, so the device's own settings and replace_peers have to come first.
    EXPECT_EQ(buildUapiSetRequest(fullReplacement(config)), "set=1\n"
                                       "private_key=" + hexOf("ab") + "\n"
                                       "listen_port=51820\n"
                                       "replace_peers=true\n"
                                       "public_key=" + hexOf("01") + "\n"
                                       "preshared_key=" + hexOf("ef") + "\n"
                                       "persistent_keepalive_interval=25\n"
                                       "allowed_ip=10.8.0.0/24\n"
                                       "allowed_ip=fd00::2/128\n"
                                       "public_key=" + hexOf("02") + "\n"
                                       "persistent_keepalive_interval=0\n"
                                       "\n");

    // replacePeers stays false here, so no replace_peers line appears and the device keeps the
    // peers it has.
    EXPECT_EQ(buildUapiSetRequest(DeviceChange{.privateKey = keyOf(0xAB), .listenPort = 51820}),
              "set=1\nprivate_key=" + hexOf("ab") + "\nlisten_port=51820\n\n");
    EXPECT_EQ(buildUapiSetRequest(DeviceChange{}), "set=1\n\n");
}

TEST(UapiRequestTest, ChangeRequestNamesOnlyWhatChanges) {
    DeviceChange change;
    // Optionals that are not set leave no line, whereas a keepalive set to 0 does. For the removed
    // peer the builder moves on right after remove=true, so nothing else is written for it.
    change.peers = {
        {.publicKey = keyOf(0x01), .remove = true},
        {.publicKey = keyOf(0x02), .presharedKey = Key{}},  // all zero: the key is removed
        {.publicKey = keyOf(0x03), .persistentKeepalive = 0},
        {.publicKey = keyOf(0x04), .replaceAllowedIps = true, .allowedIps = {parseNetwork("10.8.0.4/32").value()}},
        {.publicKey = keyOf(0x05), .replaceAllowedIps = true},  // left without allowed IPs
    };
    EXPECT_EQ(buildUapiSetRequest(change), "set=1\n"
                                       "public_key=" + hexOf("01") + "\nremove=true\n"
                                       "public_key=" + hexOf("02") + "\npreshared_key=" + hexOf("00") + "\n"
                                       "public_key=" + hexOf("03") + "\npersistent_keepalive_interval=0\n"
                                       "public_key=" + hexOf("04") + "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.4/32\n"
                                       "public_key=" + hexOf("05") + "\nreplace_allowed_ips=true\n"
                                       "\n");
}

TEST(UapiAnswerTest, DeviceFromGetAnswer) {
    // What wireguard-go writes for "get=1", endpoints and counters included.
    const std::string answer = "private_key=" + hexOf("ab") + "\n"
                               "listen_port=51820\n"
                               "public_key=" + hexOf("01") + "\n"
                               "preshared_key=" + hexOf("00") + "\n"
                               "protocol_version=1\n"
                               "endpoint=192.0.2.1:51820\n"
                               "last_handshake_time_sec=0\n"
                               "last_handshake_time_nsec=0\n"
                               "tx_bytes=0\nrx_bytes=0\n"
                               "persistent_keepalive_interval=25\n"
                               "allowed_ip=10.8.0.0/24\n"
                               "allowed_ip=fd00::2/128\n"
                               "public_key=" + hexOf("02") + "\n"
                               "preshared_key=" + hexOf("EF") + "\n"
                               "persistent_keepalive_interval=0\n"
                               "errno=0\n\n";
    auto device = parseUapiDevice(answer);
    ASSERT_TRUE(device.ok()) << device.error().message;
    // The expected peers carry no activity although the answer gives the first one an endpoint, so
    // this comparison holds only while equality of peers leaves activity out. The next test
    // compares activity by itself. The upper-case digits of the second preshared key must parse
    // like lower-case ones.
    const DeviceState expected{keyOf(0xAB), 51820,
                               {{keyOf(0x01), Key{}, 25, {parseNetwork("10.8.0.0/24").value(), parseNetwork("fd00::2/128").value()}},
                                {keyOf(0x02), keyOf(0xEF), 0, {}}}};
    EXPECT_TRUE(*device == expected);

    // A device without a key or port leaves out those lines.
    auto bare = parseUapiDevice("errno=0\n\n");
    // The errno line runs through the same loop as the others and is passed over as a key without
    // a use, which leaves the device at its defaults.
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(*bare == DeviceState{});

    const struct {
        std::string answer;
        std::string message;
    } failures[] = {
        {"errno=-19\n\n", "the device refused the request: errno=-19 (No such device)"},
        {"listen_port=70000\nerrno=0\n\n", "the device's answer has a malformed listen_port line"},
        // The key must not show up in the error.
        {"private_key=" + hexOf("a") + "\nerrno=0\n\n", "the device's answer has a malformed private_key line"},
        {"public_key=" + hexOf("01") + "\nallowed_ip=10.8.0.0\nerrno=0\n\n", "the device's answer has a malformed allowed_ip line"},
        {"garbage\nerrno=0\n\n", "the device's answer holds a line without \"=\""},
    };
    for (const auto& failure : failures) {
        auto parsed = parseUapiDevice(failure.answer);
        ASSERT_FALSE(parsed.ok()) << failure.answer;
        EXPECT_EQ(parsed.error().message, failure.message);
    }
}

TEST(UapiAnswerTest, PeersActivityFromGetAnswer) {
    const std::string answer = "public_key=" + hexOf("01") + "\n"
                               "endpoint=192.0.2.1:51820\n"
                               "last_handshake_time_sec=1765900000\n"
                               "last_handshake_time_nsec=5\n"
                               "tx_bytes=18446744073709551615\nrx_bytes=4096\n"
                               "public_key=" + hexOf("02") + "\n"
                               "endpoint=[fd00::9]:4500\n"
                               "public_key=" + hexOf("03") + "\n"
                               "errno=0\n\n";
    auto device = parseUapiDevice(answer);
    ASSERT_TRUE(device.ok()) << device.error().message;
    ASSERT_EQ(device->peers.size(), 3u);
    // The answer lists tx_bytes before rx_bytes, but PeerActivity takes received before sent,
    // hence 4096 first. The sent count is 2^64 - 1, the largest an unsigned 64-bit counter holds.
    EXPECT_EQ(device->peers[0].activity, (PeerActivity{"192.0.2.1:51820", 1765900000, 4096, 18446744073709551615u}));
    EXPECT_EQ(device->peers[1].activity, (PeerActivity{"[fd00::9]:4500", 0, 0, 0}));
    // A public_key line starts a peer with fresh values, so nothing from the peers before it may
    // show up here.
    EXPECT_EQ(device->peers[2].activity, PeerActivity{});

    // from_chars takes no minus sign for an unsigned number, stops at the "e" of 1e3 with text
    // left over, and finds no digit in "x". The error names the key and leaves out the value.
    for (const std::string line : {"rx_bytes=-1", "tx_bytes=1e3", "last_handshake_time_sec=x"}) {
        auto parsed = parseUapiDevice("public_key=" + hexOf("01") + "\n" + line + "\nerrno=0\n\n");
        ASSERT_FALSE(parsed.ok()) << line;
        EXPECT_EQ(parsed.error().message, "the device's answer has a malformed " + line.substr(0, line.find('=')) + " line");
    }
}

TEST(UapiAnswerTest, ErrnoLineDecides) {
    EXPECT_TRUE(parseUapiAnswer("errno=0\n\n").ok());
    EXPECT_TRUE(parseUapiAnswer("listen_port=51820\nerrno=0\n\n").ok());

    // A code of either sign is a refusal, and its sign is dropped only to look up the text. For
    // "0x" from_chars reads 0 and stops at the x; without the check that the whole line was used,
    // this would count as success.
    const struct {
        const char* answer;
        const char* message;
    } failures[] = {
        {"errno=-22\n\n", "the device refused the request: errno=-22 (Invalid argument)"},
        {"errno=1\n\n", "the device refused the request: errno=1 (Operation not permitted)"},
        {"errno=0\n", "incomplete answer from the device"},
        {"", "incomplete answer from the device"},
        // The key must not show up in the error.
        {"private_key=c0ffee\n\n", "the device's answer does not end with an errno line"},
        {"errno=x\n\n", "the device's answer has a malformed errno line"},
        {"errno=0x\n\n", "the device's answer has a malformed errno line"},
    };
    for (const auto& f : failures) {
        Status status = parseUapiAnswer(f.answer);
        ASSERT_FALSE(status.ok()) << f.answer;
        EXPECT_EQ(status.error().message, f.message);
    }
}

TEST(UapiSocketTest, PathIsUnderTheWireguardRunFolder) {
    // The path is spelled out because wireguard-go, a separate program, creates the socket there;
    // with another path no device would be found.
    EXPECT_EQ(uapiSocketPath("wg0"), "/var/run/wireguard/wg0.sock");
}

}  // namespace
}  // namespace wendal::wireguard
