#pragma once
// A WireGuard host for end-to-end tests: a working directory whose "test" folder takes the
// configuration files (ENV=dev), a stand-in systemd manager that runs wg-quick on them,
// and a server record with real keys and networks no other running test uses.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "database/db_map.hpp"
#include "support/process.hpp"
#include "support/systemd_standin_process.hpp"
#include "support/wg_tools.hpp"

namespace wendal::test {

class WireguardHost {
public:
    // Inserts the server into db.
    explicit WireguardHost(DbMap& db);
    ~WireguardHost();  // takes down a device a test left behind

    // The environment the product needs to work on this host.
    std::map<std::string, std::optional<std::string>> environment(const std::string& databaseUrl) const;

    // The real `config` listener for this host on 127.0.0.1:port with the given token. It
    // may not accept connections yet: wait with waitForPort(port).
    std::unique_ptr<ProductProcess> startConfigListener(const std::string& databaseUrl, unsigned short port,
                                                        const std::string& token) const;

    // A client with a fresh public key, inserted into the database.
    Client addClient(const std::string& tag, const std::string& allocatedIp, bool enabled = true,
                     const std::string& presharedKey = "");

    std::filesystem::path configFile() const;
    std::string readConfigFile() const;
    // The running device's peers: public key -> allowed IPs as `wg show` prints them.
    std::map<std::string, std::string> devicePeers() const;

    DbMap& db;
    std::filesystem::path workDir;
    SystemdStandin standin;
    KeyPair serverKeys;
    WendalServer server;
    unsigned short port = 0;  // free TCP port, also the server's UDP port
    std::string net;          // "10.a.b." of a /24 no other test uses
    std::string net6;         // "fd00::x:" likewise
};

}  // namespace wendal::test
