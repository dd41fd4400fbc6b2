// The configuration texts the product writes, given to wg-quick and wg themselves: the
// server's file and the text a client downloads for its own device. Every combination of
// empty and filled optional values must be taken, and every filled value must arrive.
#include "api/ui/client_config_text.hpp"
#include "wireguard/config_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/wg_tools.hpp"

namespace wendal {
namespace {

namespace fs = std::filesystem;

class ConfigTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wendal-configtext-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the text as <iface>.conf (wg-quick insists on that name), strips it with
    // wg-quick and sets the device from it with wg setconf. "" or what was refused.
    std::string setDeviceFrom(const std::string& text) {
        const fs::path file = dir_ / (device_.name() + ".conf");
        std::ofstream(file) << text;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        int status = 0;
        const fs::path errors = dir_ / "errors";
        const std::string stripped = test::run("wg-quick strip " + file.string() + " 2>" + errors.string(), &status);
        if (status != 0) return "wg-quick strip: " + test::run("cat " + errors.string());
        const fs::path strippedFile = dir_ / "stripped";
        std::ofstream(strippedFile) << stripped;
        const std::string out = test::run("wg setconf " + device_.name() + " " + strippedFile.string() + " 2>&1", &status);
        if (status != 0) return "wg setconf: " + out;
        return "";
    }

    // `wg show dump`: the device's line, then one line per peer.
    std::vector<std::vector<std::string>> dump() const { return test::wgDump(device_.name()); }

    fs::path dir_;
    test::UserspaceDevice device_{test::uniqueInterfaceName("wgtxt")};
    const test::KeyPair server_ = test::generateKeyPair();
    const test::KeyPair client_ = test::generateKeyPair();
    const std::string psk_ = test::generatePresharedKey();
};

TEST_F(ConfigTextTest, EveryClientTextIsTakenByWg) {
    for (int combination = 0; combination < 32; ++combination) {
        const bool privateKey = combination & 1, presharedKey = combination & 2, allowedIp = combination & 4,
                   mtu = combination & 8, endpoint = combination & 16;
        WendalServer server;
        server.publicKey = server_.publicKey;
        server.listenPort = 51820;
        server.persistentKeepalive = 25;
        server.mtu = mtu ? 1420 : 0;
        server.endpoint = endpoint ? "127.0.0.1" : "";
        Client client;
        client.allocatedIp = "10.8.0.2/32";
        client.privateKey = privateKey ? client_.privateKey : "";
        client.presharedKey = presharedKey ? psk_ : "";
        client.allowedIp = allowedIp ? "10.8.0.0/24, fd00::/64" : "";

        const std::string text = apiui::renderClientConfig(client, server);
        SCOPED_TRACE(text);
        ASSERT_EQ(setDeviceFrom(text), "");
        // wg-quick would run `ip link set mtu 0`; the link keeps its own MTU instead.
        EXPECT_EQ(text.find("MTU = 0"), std::string::npos);
        EXPECT_EQ(text.find("MTU = 1420\n") != std::string::npos, mtu);

        const auto lines = dump();
        ASSERT_EQ(lines.size(), 2u);
        if (privateKey) {
            EXPECT_EQ(lines[0][0], client.privateKey);
        }
        const std::vector<std::string>& peer = lines[1];
        EXPECT_EQ(peer[0], server.publicKey);
        EXPECT_EQ(peer[1], presharedKey ? psk_ : "(none)");
        EXPECT_EQ(peer[2], endpoint ? "127.0.0.1:51820" : "(none)");
        EXPECT_EQ(peer[3], allowedIp ? "10.8.0.0/24,fd00::/64" : "(none)");
        EXPECT_EQ(peer[7], "25");
    }
}

TEST_F(ConfigTextTest, ClientTextLeavesOutEmptyValuesOnly) {
    WendalServer server;
    server.publicKey = "server-pub";
    server.listenPort = 0;
    Client client;
    client.presharedKey = " \t";  // wg reads blanks as nothing at all
    EXPECT_EQ(apiui::renderClientConfig(client, server),
              "[Interface]\n\n[Peer]\nPublicKey = server-pub\nPersistentKeepalive = 0");
}

TEST_F(ConfigTextTest, EveryServerFileIsTakenByWg) {
    for (int combination = 0; combination < 16; ++combination) {
        const bool privateKey = combination & 1, presharedKey = combination & 2, allocatedIp = combination & 4,
                   mtu = combination & 8;
        WendalServer server;
        server.id = 1;
        server.wireguardInterface = device_.name();
        server.address = "10.8.0.1/24";
        server.listenPort = 0;
        server.privateKey = privateKey ? server_.privateKey : "";
        server.mtu = mtu ? 1420 : 0;
        server.persistentKeepalive = 25;
        Client client;
        client.enabled = true;
        client.publicKey = client_.publicKey;
        client.presharedKey = presharedKey ? psk_ : "";
        client.allocatedIp = allocatedIp ? "10.8.0.2/32, fd00::2/128" : "";

        const std::string text = wireguard::renderConfig(server, {client});
        SCOPED_TRACE(text);
        ASSERT_EQ(setDeviceFrom(text), "");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);

        const auto lines = dump();
        ASSERT_EQ(lines.size(), 2u);
        if (privateKey) {
            EXPECT_EQ(lines[0][0], server.privateKey);
        }
        const std::vector<std::string>& peer = lines[1];
        EXPECT_EQ(peer[0], client.publicKey);
        EXPECT_EQ(peer[1], presharedKey ? psk_ : "(none)");
        EXPECT_EQ(peer[3], allocatedIp ? "10.8.0.2/32,fd00::2/128" : "(none)");
        EXPECT_EQ(peer[7], "25");
    }
}

}  // namespace
}  // namespace wendal
