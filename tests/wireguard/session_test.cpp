// Sessions survive a push: a wireguard-go server and a wireguard-go client, each in a
// network namespace of its own joined by a veth pair, exchange traffic; a push that adds
// another client must not cost the running client its session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/wg_tools.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/wgctrl.hpp"

extern char** environ;

namespace wendal::wireguard {
namespace {

using namespace std::chrono_literals;

std::string mustRun(const std::string& command) {
    int status = 0;
    std::string out = test::run(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + out);
    return out;
}

// A namespace with one end of a veth pair, and wireguard-go running inside it. The
// control socket stays in the host's /var/run/wireguard: `ip netns exec` does not
// replace /var/run.
class NamespaceHost {
public:
    NamespaceHost(const std::string& tag, const std::string& address)
        : netns_(test::uniqueInterfaceName("wns" + tag)), device_(test::uniqueInterfaceName("wgs" + tag)), address_(address) {
        mustRun("ip netns add " + netns_);
        mustRun("ip -n " + netns_ + " link set lo up");
    }
    ~NamespaceHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        test::run("ip netns del " + netns_ + " 2>/dev/null");
    }
    NamespaceHost(const NamespaceHost&) = delete;
    NamespaceHost& operator=(const NamespaceHost&) = delete;

    void startDevice(const std::string& tunnelAddress) {
        const char* argv[] = {"ip", "netns", "exec", netns_.c_str(), "wireguard-go", "-f", device_.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, "ip", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start wireguard-go");
        auto control = wg::Control::open();
        for (int attempt = 0; control && attempt < 300 && !control->getDevice(device_); ++attempt)
            std::this_thread::sleep_for(10ms);
        mustRun("ip -n " + netns_ + " addr add " + tunnelAddress + " dev " + device_);
        mustRun("ip -n " + netns_ + " link set " + device_ + " up");
    }

    const std::string& netns() const { return netns_; }
    const std::string& device() const { return device_; }
    const std::string& address() const { return address_; }

private:
    std::string netns_, device_, address_;
    pid_t pid_ = -1;
};

// Seconds since the epoch of the peer's last handshake, as the device reports it.
std::string latestHandshake(const std::string& device, const std::string& peer) {
    for (const auto& line : test::wgDump(device))
        if (line.size() == 8 && line[0] == peer) return line[4];
    return "no such peer";
}

std::string endpointOf(const std::string& device, const std::string& peer) {
    for (const auto& line : test::wgDump(device))
        if (line.size() == 8 && line[0] == peer) return line[2];
    return "no such peer";
}

TEST(SessionTest, AddingAClientKeepsTheRunningClientsSession) {
    NamespaceHost serverHost("s", "192.168.241.1"), clientHost("c", "192.168.241.2");
    const std::string veth = test::uniqueInterfaceName("wve");
    mustRun("ip link add " + veth + "a netns " + serverHost.netns() + " type veth peer name " + veth + "b netns " +
            clientHost.netns());
    mustRun("ip -n " + serverHost.netns() + " addr add 192.168.241.1/24 dev " + veth + "a");
    mustRun("ip -n " + clientHost.netns() + " addr add 192.168.241.2/24 dev " + veth + "b");
    mustRun("ip -n " + serverHost.netns() + " link set " + veth + "a up");
    mustRun("ip -n " + clientHost.netns() + " link set " + veth + "b up");
    serverHost.startDevice("10.99.0.1/24");
    clientHost.startDevice("10.99.0.2/24");

    const test::KeyPair serverKeys = test::generateKeyPair(), clientKeys = test::generateKeyPair();
    WendalServer server;
    server.id = 1;
    server.wireguardInterface = serverHost.device();
    server.privateKey = serverKeys.privateKey;
    server.listenPort = 51899;
    Client client;
    client.id = 1;
    client.publicKey = clientKeys.publicKey;
    client.allocatedIp = "10.99.0.2/32";
    client.enabled = true;
    std::vector<Client> clients{client};
    auto control = wg::Control::open();
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(updateWireguard(server, clients, *control).ok());

    const std::string key = ::testing::TempDir() + "/" + clientHost.device() + ".key";
    mustRun("printf '%s\\n' '" + clientKeys.privateKey + "' > " + key);
    mustRun("wg set " + clientHost.device() + " private-key " + key + " peer " + serverKeys.publicKey +
            " endpoint 192.168.241.1:51899 allowed-ips 10.99.0.0/24");
    const std::string ping = "ip netns exec " + clientHost.netns() + " busybox ping -c 3 -i 0.2 -W 1 10.99.0.1";
    int status = 0;
    const std::string first = test::run(ping + " 2>&1", &status);
    ASSERT_EQ(status, 0) << first;
    const std::string handshake = latestHandshake(clientHost.device(), serverKeys.publicKey);
    const std::string endpoint = endpointOf(serverHost.device(), clientKeys.publicKey);
    ASSERT_NE(handshake, "0");
    EXPECT_EQ(endpoint.rfind("192.168.241.2:", 0), 0u) << endpoint;

    // Handshake times have whole seconds: a new one must not fall into the same second.
    std::this_thread::sleep_for(1100ms);
    Client other = client;
    other.id = 2;
    other.publicKey = test::generateKeyPair().publicKey;
    other.allocatedIp = "10.99.0.3/32";
    clients.push_back(other);
    ASSERT_TRUE(updateWireguard(server, clients, *control).ok());

    // Replacing every peer would drop the server's session: the client's next packets
    // would find no keys there until the client gives up and handshakes again.
    const std::string after = test::run(ping + " 2>&1", &status);
    EXPECT_EQ(status, 0) << after;
    EXPECT_NE(after.find("3 packets received"), std::string::npos) << after;
    EXPECT_EQ(latestHandshake(clientHost.device(), serverKeys.publicKey), handshake);
    EXPECT_EQ(endpointOf(serverHost.device(), clientKeys.publicKey), endpoint);
    EXPECT_EQ(test::wgDump(serverHost.device()).size(), 3u);  // the device and two peers
}

}  // namespace
}  // namespace wendal::wireguard
