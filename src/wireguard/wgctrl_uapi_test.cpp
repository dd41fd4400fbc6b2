#include "wireguard/wgctrl_uapi.hpp"

#include <gtest/gtest.h>

namespace wendal::wg::uapi {
namespace {

Key keyOf(uint8_t value) {
    Key key;
    key.fill(value);
    return key;
}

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
    config.peers.push_back({keyOf(0x02), std::nullopt, 0, {}});

    EXPECT_EQ(buildSetRequest(config), "set=1\n"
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

    config.replacePeers = false;
    config.peers.clear();
    EXPECT_EQ(buildSetRequest(config), "set=1\nprivate_key=" + hexOf("ab") + "\nlisten_port=51820\n\n");
}

TEST(UapiAnswerTest, ErrnoLineDecides) {
    EXPECT_TRUE(parseAnswer("errno=0\n\n").ok());
    EXPECT_TRUE(parseAnswer("listen_port=51820\nerrno=0\n\n").ok());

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
        Status status = parseAnswer(f.answer);
        ASSERT_FALSE(status.ok()) << f.answer;
        EXPECT_EQ(status.error().message, f.message);
    }
}

TEST(UapiSocketTest, PathIsUnderTheWireguardRunFolder) {
    EXPECT_EQ(socketPath("wg0"), "/var/run/wireguard/wg0.sock");
}

}  // namespace
}  // namespace wendal::wg::uapi
