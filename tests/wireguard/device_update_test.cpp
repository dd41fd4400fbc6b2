// Live updates of running devices, compared with what wg(8) makes of the same file. The
// devices are wireguard-go ones, or kernel ones when WENDAL_TEST_KERNEL_DEVICES is 1 (the
// run inside a virtual machine, tests/wireguard/kernel).
#include "wireguard/interface_control.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/wg_tools.hpp"
#include "wireguard/config_file.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wireguard {
namespace {

using namespace std::chrono_literals;
using test::kernelDevices;

// A device of its own for each test, gone with the object.
class LiveDevice {
public:
    LiveDevice() : name_(test::uniqueInterfaceName("wgd")) {
        if (kernelDevices()) {
            int status = 0;
            // Up, as wg-quick leaves it: only a running device binds its port.
            const std::string out =
                test::run("ip link add " + name_ + " type wireguard 2>&1 && ip link set " + name_ + " up 2>&1", &status);
            if (status != 0) throw std::runtime_error("cannot add kernel device " + name_ + ": " + out);
        } else {
            userspace_.emplace(name_);
        }
        // The socket file appears a moment before the device listens on it.
        auto control = Control::open();
        for (int attempt = 0; control && attempt < 200 && !control->getDevice(name_); ++attempt)
            std::this_thread::sleep_for(10ms);
    }
    ~LiveDevice() {
        // Emptied first: the kernel drops all peers at once much faster than one by one as
        // it does when the device goes away (minutes for 2,000 under emulation).
        if (kernelDevices()) test::run("wg setconf " + name_ + " /dev/null; ip link del " + name_ + " 2>/dev/null");
    }
    LiveDevice(const LiveDevice&) = delete;
    LiveDevice& operator=(const LiveDevice&) = delete;

    const std::string& name() const { return name_; }
    int pid() const { return userspace_ ? userspace_->pid() : -1; }

private:
    std::string name_;
    std::optional<test::UserspaceDevice> userspace_;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// `wg showconf` with what may rightly differ between two devices taken out: the order of
// peers and of allowed IPs, the listen port (two devices cannot share one) and endpoints.
std::string comparableConf(const std::string& device) {
    int status = 0;
    const std::string text = test::run("wg showconf " + device + " 2>&1", &status);
    if (status != 0) return "wg showconf failed: " + text;
    std::vector<std::string> peers;
    std::string interface, *section = &interface;
    std::vector<std::string> lines;
    const auto close = [&] {
        std::sort(lines.begin(), lines.end());
        for (const auto& line : lines) *section += line + "\n";
        lines.clear();
    };
    for (const std::string& line : split(text, '\n')) {
        if (line == "[Peer]") {
            close();
            peers.emplace_back("[Peer]\n");
            section = &peers.back();
            continue;
        }
        if (line.empty() || line == "[Interface]" || line.starts_with("ListenPort") || line.starts_with("FwMark") ||
            line.starts_with("Endpoint"))
            continue;
        if (line.starts_with("AllowedIPs = ")) {
            auto items = split(line.substr(13), ',');
            for (auto& item : items) item = trim(item);
            std::sort(items.begin(), items.end());
            std::string joined;
            for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
            lines.push_back("AllowedIPs = " + joined);
            continue;
        }
        lines.push_back(line);
    }
    close();
    std::sort(peers.begin(), peers.end());
    for (const auto& peer : peers) interface += peer;
    return interface;
}

uint16_t listenPort(const std::string& device) {
    return static_cast<uint16_t>(std::atoi(test::run("wg show " + device + " listen-port").c_str()));
}

// The rendered file as `wg setconf` takes it: without wg-quick's Address and MTU, with the
// other device's port, and without what wg would refuse but the live update skips (a
// preshared key that is not a key, empty allowed-IP pieces).
std::string referenceFile(const WendalServer& server, const std::vector<Client>& clients, uint16_t port) {
    std::string out;
    for (const std::string& line : split(renderConfig(server, clients), '\n')) {
        if (line.starts_with("Address = ") || line.starts_with("MTU = ")) continue;
        if (line.starts_with("ListenPort = ")) {
            out += "ListenPort = " + std::to_string(port) + "\n";
            continue;
        }
        if (line.starts_with("PresharedKey = ") && !decodeKey(line.substr(15))) continue;
        if (line.starts_with("AllowedIPs = ")) {
            std::string pieces;
            for (const auto& piece : split(line.substr(13), ','))
                if (!trim(piece).empty()) pieces += (pieces.empty() ? "" : ", ") + trim(piece);
            if (!pieces.empty()) out += "AllowedIPs = " + pieces + "\n";
            continue;
        }
        out += line + "\n";
    }
    return out;
}

class DeviceUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Control::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        control.emplace(std::move(opened).value());
        server.id = 1;
        server.wireguardInterface = device.name();
        server.address = "10.77.0.1/24";
        server.mtu = 1420;
        server.listenPort = port;
        server.persistentKeepalive = 25;
        server.privateKey = randomKey();
    }

    std::string randomKey() {
        Key key;
        for (auto& byte : key) byte = static_cast<uint8_t>(random());
        return encodeKey(key);
    }

    Client& addClient(const std::string& allocatedIp, const std::string& presharedKey = "") {
        Client client;
        client.id = nextId++;
        client.name = "client " + std::to_string(client.id);
        client.publicKey = randomKey();
        client.presharedKey = presharedKey;
        client.allocatedIp = allocatedIp;
        client.enabled = true;
        clients.push_back(client);
        return clients.back();
    }

    // Pushes the clients to the device, gives the reference device the same file through
    // `wg setconf`, and compares the two.
    void pushAndCompare(const std::string& what) {
        Status pushed = updateWireguard(server, clients, control->readDevice(server.wireguardInterface), *control);
        ASSERT_TRUE(pushed.ok()) << what << ": " << pushed.error().message;
        const std::string file = ::testing::TempDir() + "/" + reference.name() + ".conf";
        std::ofstream(file) << referenceFile(server, clients, referencePort);
        int status = 0;
        const std::string out = test::run("wg setconf " + reference.name() + " " + file + " 2>&1", &status);
        ASSERT_EQ(status, 0) << what << ": wg setconf: " << out << "\n" << referenceFile(server, clients, referencePort);
        EXPECT_EQ(comparableConf(device.name()), comparableConf(reference.name())) << what;
        EXPECT_EQ(listenPort(device.name()), server.listenPort) << what;
    }

    // WENDAL_TEST_SEED picks another sequence of changes.
    const unsigned seed = std::getenv("WENDAL_TEST_SEED") ? std::atoi(std::getenv("WENDAL_TEST_SEED")) : 20261216;
    std::mt19937 random{seed};
    LiveDevice device, reference;
    std::optional<Control> control;
    uint16_t port = test::freePort();
    uint16_t referencePort = test::freePort();
    WendalServer server;
    std::vector<Client> clients;
    int64_t nextId = 1;
};

TEST_F(DeviceUpdateTest, RandomChangesEndLikeSetconf) {
    // Few addresses, so that clients often claim the same network and a later one takes
    // it over; /24 pieces are masked on the way.
    const auto randomAddress = [&] {
        const unsigned n = random() % 24 + 2;
        switch (random() % 3) {
        case 0: return "10.77.0." + std::to_string(n) + "/32";
        case 1: return "fd77::" + std::to_string(n) + "/128";
        default: return "10.78." + std::to_string(n % 4) + "." + std::to_string(n) + "/24";
        }
    };
    const auto randomAllocatedIp = [&] {
        static const char* separators[] = {",", ", ", " , ,", ",  "};
        std::string text = randomAddress();
        for (unsigned more = random() % 3; more > 0; --more) text += separators[random() % 4] + randomAddress();
        return text;
    };
    const auto randomPresharedKey = [&]() -> std::string {
        switch (random() % 4) {
        case 0: return "";
        case 1: return "not a key";
        default: return randomKey();
        }
    };
    const auto pick = [&]() -> Client& { return clients[random() % clients.size()]; };
    const uint16_t otherPort = test::freePort();

    for (int i = 0; i < 6; ++i) addClient(randomAllocatedIp(), randomPresharedKey());
    pushAndCompare("start");
    // Fewer under emulation, where every step takes most of a second.
    const int steps = kernelDevices() ? 20 : 30;
    for (int step = 1; step <= steps && !HasFatalFailure(); ++step) {
        std::string what = "step " + std::to_string(step) + ":";
        for (unsigned changes = random() % 3 + 1; changes > 0; --changes) {
            // Two clients with one public key are left out: for them wg(8) replaces the
            // allowed IPs where the live update adds them (unit-tested in IntendedStateTest).
            const unsigned kind = clients.empty() ? 0 : random() % 10;
            switch (kind) {
            case 0: addClient(randomAllocatedIp(), randomPresharedKey()).enabled = random() % 5 != 0; what += " add"; break;
            case 1: clients.erase(clients.begin() + random() % clients.size()); what += " remove"; break;
            case 2: pick().enabled ^= true; what += " enable/disable"; break;
            case 3: pick().publicKey = randomKey(); what += " new public key"; break;
            case 4: pick().presharedKey = randomPresharedKey(); what += " new preshared key"; break;
            case 5: pick().allocatedIp = randomAllocatedIp(); what += " new allowed IPs"; break;
            case 6: server.privateKey = randomKey(); what += " server key rotation"; break;
            case 7: server.persistentKeepalive = std::vector<int>{0, 25, 15}[random() % 3]; what += " keepalive"; break;
            case 8: server.listenPort = server.listenPort == port ? otherPort : port; what += " listen port"; break;
            default: addClient(randomAllocatedIp(), randomPresharedKey()); what += " add"; break;
            }
        }
        if (step == steps - 5) {
            for (Client& client : clients) client.enabled = false;
            what += " all disabled";
        }
        pushAndCompare(what + " (seed " + std::to_string(seed) + ")");
    }
}

TEST_F(DeviceUpdateTest, AddingAClientKeepsTheEndpointsOfTheOthers) {
    const Client first = addClient("10.77.0.2/32");
    pushAndCompare("first client");
    // What a handshake would do: the device learns where the peer is.
    test::run("wg set " + device.name() + " peer " + first.publicKey + " endpoint 127.0.0.1:5555");
    addClient("10.77.0.3/32", randomKey());
    server.persistentKeepalive = 0;
    pushAndCompare("second client");
    const std::string endpoints = test::run("wg show " + device.name() + " endpoints");
    EXPECT_NE(endpoints.find(first.publicKey + "\t127.0.0.1:5555"), std::string::npos) << endpoints;
}

TEST_F(DeviceUpdateTest, LargePeerListsTakeSeveralMessages) {
    // Without a private key the devices skip the key computation for every new peer,
    // which would take minutes under emulation; the splitting is what this is about.
    server.privateKey = encodeKey(Key{});
    Client& big = addClient("");
    for (int n = 0; n < 600; ++n) big.allocatedIp += (n ? "," : "") + ("fd78::" + std::to_string(n) + "/128");
    for (int n = 0; n < 2000; ++n) addClient("10.79." + std::to_string(n / 250) + "." + std::to_string(n % 250) + "/32");
    pushAndCompare("2,000 peers");

    clients.erase(clients.begin() + 1, clients.begin() + 101);
    for (int n = 0; n < 100; ++n) addClient("10.80.0." + std::to_string(n) + "/32");
    clients[0].allocatedIp = clients[0].allocatedIp.substr(clients[0].allocatedIp.size() / 2 + 1) + ", 10.81.0.0/16";
    pushAndCompare("100 removed, 100 added, half of the large peer's networks replaced");
}

// Bad data is refused before the device is touched, and refusals of the device itself
// leave it as it was.
TEST_F(DeviceUpdateTest, RefusalsLeaveTheDeviceAsItWas) {
    addClient("10.77.0.2/32");
    addClient("10.77.0.3/32", randomKey());
    pushAndCompare("start");
    const std::string before = comparableConf(device.name());

    // A port that another socket holds.
    const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::freePort());
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint16_t takenPort = ntohs(address.sin_port);

    const struct {
        const char* what;
        std::function<void(WendalServer&, std::vector<Client>&)> edit;
        std::string error;  // empty: any
    } cases[] = {
        {"address without prefix length", [](WendalServer&, std::vector<Client>& c) { c.back().allocatedIp = "10.77.0.9"; },
         "invalid allowed IP \"10.77.0.9\" for client 2: invalid CIDR address: 10.77.0.9"},
        {"broken public key", [](WendalServer&, std::vector<Client>& c) { c[0].publicKey = "abc"; },
         "the public key of client 1 is not a base64 encoded 32-byte key"},
        {"broken private key", [](WendalServer& s, std::vector<Client>&) { s.privateKey = ""; },
         "the private key of server 1 is not a base64 encoded 32-byte key"},
        {"port taken", [&](WendalServer& s, std::vector<Client>& c) {
             s.listenPort = takenPort;
             c.pop_back();
         }, ""},
        {"not a WireGuard interface", [](WendalServer& s, std::vector<Client>&) { s.wireguardInterface = "lo"; }, ""},
    };
    for (const auto& c : cases) {
        WendalServer changedServer = server;
        std::vector<Client> changedClients = clients;
        changedClients.push_back(clients.back());
        changedClients.back().publicKey = randomKey();
        c.edit(changedServer, changedClients);
        Status pushed = updateWireguard(changedServer, changedClients,
                                        control->readDevice(changedServer.wireguardInterface), *control);
        ASSERT_FALSE(pushed.ok()) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(pushed.error().message, c.error) << c.what;
        }
        EXPECT_EQ(comparableConf(device.name()), before) << c.what << ": " << pushed.error().message;
        // wireguard-go lets go of its old port before it tries the new one; the kernel
        // keeps the old one. Either way the peers stay as they were.
        if (kernelDevices() || c.what != std::string("port taken")) {
            EXPECT_EQ(listenPort(device.name()), port) << c.what;
        }
        pushAndCompare(std::string("back after ") + c.what);
    }
    ::close(taken);
}

// Waits until the signal has reached the process.
bool stopped(int pid) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t end = line.rfind(')');
        if (end != std::string::npos && line.substr(end + 2, 1) == "T") return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A device that stops answering (here: a stopped wireguard-go) ends the operation with an
// error once the time limit has passed, instead of holding the caller forever.
TEST_F(DeviceUpdateTest, StoppedDeviceEndsWithAnErrorInTime) {
    if (kernelDevices()) GTEST_SKIP() << "a kernel device cannot be stopped";
    addClient("10.77.0.2/32");
    pushAndCompare("start");
    auto limited = Control::open(300ms);
    ASSERT_TRUE(limited.ok());
    ASSERT_EQ(::kill(device.pid(), SIGSTOP), 0);
    ASSERT_TRUE(stopped(device.pid()));
    addClient("10.77.0.3/32");
    const auto start = std::chrono::steady_clock::now();
    Status pushed = updateWireguard(server, clients, limited->readDevice(server.wireguardInterface), *limited);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(device.pid(), SIGCONT);
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().message,
              "cannot read userspace wireguard device \"" + device.name() + "\": the device did not answer in time");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    pushAndCompare("woken up again");
}

}  // namespace
}  // namespace wendal::wireguard
