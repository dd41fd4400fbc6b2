#include "support/wireguard_host.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace wendal::test {

namespace fs = std::filesystem;

WireguardHost::WireguardHost(DbMap& database) : db(database) {
    // Free now, and held by the test's listener while it runs: the UDP port and the
    // networks derived from it (wg-quick turns them into host routes) are the test's own.
    port = freePort();
    // The two bytes of the port become the middle octets: 51820 is 202 * 256 + 108, so net is
    // 10.202.108. with its final dot, ready for a host number.
    net = "10." + std::to_string(port >> 8) + "." + std::to_string(port & 255) + ".";
    char hex[8];
    // A port has at most four hex digits, so the buffer is large enough. 51820 is ca6c, which
    // makes net6 fd00::ca6c: here.
    std::snprintf(hex, sizeof hex, "%x", port);
    net6 = std::string("fd00::") + hex + ":";

    std::string dir = (fs::temp_directory_path() / "wendal-host.XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so dir holds the real path afterwards.
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    workDir = dir;
    fs::create_directories(workDir / "test");
    Status started = standin.start((workDir / "systemd.sock").string(), (workDir / "calls").string(),
                                   (workDir / "test").string());
    if (!started) throw std::runtime_error(started.error().message);

    serverKeys = generateKeyPair();
    server = makeServer("host", port);
    server.wireguardInterface = uniqueInterfaceName("wgh");
    server.privateKey = serverKeys.privateKey;
    server.publicKey = serverKeys.publicKey;
    server.address = net + "1/24";
    server.mtu = 1420;  // wg-quick cannot find a default MTU for a userspace device here
    if (Status st = db.insert(server); !st) throw std::runtime_error(st.error().message);
}

WireguardHost::~WireguardHost() {
    // wg-quick reads the configuration file to know what to take down, so this has to run before
    // the directory is removed. The status is ignored, as a test may have left no device up.
    run("WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick down " + configFile().string() + " >/dev/null 2>&1");
    // The $ ties the match to the end of the command line: without it wgh12x1 would also match
    // wgh12x10, and the pattern could match the shell that runs pkill.
    if (deviceExists(server.wireguardInterface)) run("pkill -f 'wireguard-go.* " + server.wireguardInterface + "$'");
    standin.stop();
    std::error_code ec;
    // The overload with an error code does not throw when something cannot be removed, as a
    // destructor requires.
    fs::remove_all(workDir, ec);
}

std::map<std::string, std::optional<std::string>> WireguardHost::environment(const std::string& databaseUrl) const {
    return {{"DATABASE_URL", databaseUrl}, {"ENV", "dev"}, {"WENDAL_SYSTEMD_ADDRESS", standin.address()}};
}

Client WireguardHost::addClient(const std::string& tag, const std::string& allocatedIp, bool enabled,
                                const std::string& presharedKey) {
    Client c = makeClient(server.id, tag + "-" + server.wireguardInterface, enabled);
    // The private key is discarded, which is enough for a peer that never connects. A client that
    // sends traffic needs the public key of a pair the test holds, such as TunnelClient::keys.
    c.publicKey = generateKeyPair().publicKey;
    c.allocatedIp = allocatedIp;
    c.presharedKey = presharedKey;
    if (Status st = db.insert(c); !st) throw std::runtime_error(st.error().message);
    return c;
}

// wg-quick takes the interface name from the file name.
fs::path WireguardHost::configFile() const { return workDir / "test" / (server.wireguardInterface + ".conf"); }

std::string WireguardHost::readConfigFile() const {
    std::ifstream in(configFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> WireguardHost::devicePeers() const {
    std::map<std::string, std::string> peers;
    auto dump = wgDump(server.wireguardInterface);
    for (size_t i = 1; i < dump.size(); ++i) peers[dump[i][0]] = dump[i][3];
    return peers;
}

std::unique_ptr<ProductProcess> WireguardHost::startConfigListener(const std::string& databaseUrl,
                                                                  unsigned short port,
                                                                  const std::string& token) const {
    auto env = environment(databaseUrl);
    // The parameter hides the member of the same name: this is the listener's TCP port, not the
    // WireGuard server's.
    env["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
    env["CONFIG_TOKEN"] = token;
    return std::make_unique<ProductProcess>(ProcessOptions{{"config"}, env, workDir.string()});
}

}  // namespace wendal::test
