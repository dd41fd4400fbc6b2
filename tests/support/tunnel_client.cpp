/*
 * Builds a second network stack on the same machine and runs a WireGuard device in it, so that
 * packets to the server really cross a tunnel. The constructor works outward in: namespace, veth
 * pair with an address on each end, then the device with its key, peer and tunnel address. The
 * encrypted packets travel over the veth pair, the pings over the device. Commands for the client
 * side go through ip netns exec.
 */
#include "support/tunnel_client.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wendal::test {
namespace {

std::string mustRun(const std::string& command) {
    int status = 0;
    std::string out = run(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + out);
    return out;
}

}  // namespace

TunnelClient::TunnelClient(const WireguardHost& host, int hostPart)
    : tunnelAddress(host.net + std::to_string(hostPart)),
      host_(host),
      netns_(uniqueInterfaceName("wtn")),
      veth_(uniqueInterfaceName("wtv")),
      device_(uniqueInterfaceName("wtc")) {
    // 172.16.0.0/12 holds a /30 for every port.
    const unsigned port = host.port;
    const std::string net = "172." + std::to_string(16 + (port >> 14)) + "." + std::to_string((port >> 6) & 255) + ".";
    const unsigned base = (port & 63) << 2;
    const std::string hostSide = net + std::to_string(base + 1), clientSide = net + std::to_string(base + 2);

    mustRun("ip netns add " + netns_);
    const std::string inside = "ip netns exec " + netns_ + " ";
    mustRun(inside + "ip link set lo up");
    // The b end is created directly inside the namespace; the a end stays with the host.
    mustRun("ip link add " + veth_ + "a type veth peer name " + veth_ + "b netns " + netns_);
    mustRun("ip addr add " + hostSide + "/30 dev " + veth_ + "a && ip link set " + veth_ + "a up");
    mustRun(inside + "ip addr add " + clientSide + "/30 dev " + veth_ + "b");
    mustRun(inside + "ip link set " + veth_ + "b up");

    wireguard_ = std::make_unique<UserspaceDevice>(device_, netns_);
    const std::filesystem::path keyFile = host.workDir / (device_ + ".key");
    std::ofstream(keyFile) << keys.privateKey << "\n";
    // wg runs outside the namespace because it reaches the device through its control socket,
    // while the link itself is visible only to ip commands run inside.
    mustRun("wg set " + device_ + " private-key " + keyFile.string() + " peer " + host.serverKeys.publicKey +
            " endpoint " + hostSide + ":" + std::to_string(host.port) + " allowed-ips " + host.net + "0/24");
    mustRun(inside + "ip addr add " + tunnelAddress + "/24 dev " + device_);
    mustRun(inside + "ip link set " + device_ + " up");
}

TunnelClient::~TunnelClient() {
    // The process must end first: while it runs in the namespace, it keeps the namespace alive
    // even after the name is deleted. Deleting the a end of the veth pair takes the b end with it.
    wireguard_.reset();
    run("ip link del " + veth_ + "a 2>/dev/null");
    run("ip netns del " + netns_ + " 2>/dev/null");
}

std::string TunnelClient::runInside(const std::string& command, int* status) const {
    return run("ip netns exec " + netns_ + " " + command, status);
}

bool TunnelClient::ping(int count, int payload, std::string* output) const {
    int status = 0;
    std::string out = runInside("busybox ping -c " + std::to_string(count) + " -s " + std::to_string(payload) +
                                    " -i 0.2 -W 2 " + host_.net + "1 2>&1",
                                &status);
    // Filled in on failure too, so a test can show what ping said.
    if (output) *output = out;
    return status == 0;
}

}  // namespace wendal::test
