#pragma once
// A WireGuard client of a WireguardHost's server, for traffic through a real tunnel: a
// wireguard-go device in a network namespace of its own, joined to the host's namespace by
// a veth pair on a /30 derived from the host's port (so tests running side by side never
// share one), with the server as its one peer. The test stores a client record with
// keys.publicKey and pushes the server; then ping() sends packets through the tunnel.
#include <memory>
#include <string>

#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal::test {

class TunnelClient {
public:
    // The device takes host.net + ".<hostPart>/24" as its tunnel address.
    TunnelClient(const WireguardHost& host, int hostPart);
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // count pings of payload bytes each to the server's tunnel address (host.net + "1");
    // true when all came back. output gets what ping printed.
    bool ping(int count, int payload, std::string* output = nullptr) const;

    // Runs a shell command inside the namespace.
    std::string runInside(const std::string& command, int* status = nullptr) const;

    KeyPair keys = generateKeyPair();
    std::string tunnelAddress;  // host.net + hostPart, without the prefix length

private:
    const WireguardHost& host_;
    std::string netns_, veth_, device_;
    std::unique_ptr<UserspaceDevice> wireguard_;
};

}  // namespace wendal::test
