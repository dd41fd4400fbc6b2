// The control handle against real wireguard-go devices, read back with wg(8).
#include "wireguard/wgctrl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child inherits the environment of the test.
extern char** environ;

namespace wendal::wireguard {
namespace {

using namespace std::chrono_literals;

// A wireguard-go device living as long as the object; each one gets a name of its own so
// tests never share a device.
class UserspaceDevice {
public:
    // A failed spawn is stored instead of thrown; ready() turns it into a test failure and the
    // destructor then has no process to end.
    UserspaceDevice() : name_(nextName()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // wireguard-go greets with a banner about kernel support that nobody needs here.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Order matters: standard output already points at /dev/null here, so copying it silences
        // standard error as well.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The argument array takes non-const pointers, hence strings with writable data. The -f
        // flag keeps wireguard-go in the foreground, so pid_ is the device process itself and not
        // a parent that exits early.
        std::string program = "wireguard-go", foreground = "-f";
        char* argv[] = {program.data(), foreground.data(), name_.data(), nullptr};
        spawnError_ = posix_spawnp(&pid_, "wireguard-go", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Asks the device to end and polls for up to 250 times 20 ms, about 5 s, before killing it.
    // Either way waitpid collects the child, so no zombie is left behind.
    ~UserspaceDevice() {
        if (spawnError_ != 0) return;
        kill(pid_, SIGTERM);
        for (int waited = 0; waited < 250; ++waited) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    const std::string& name() const { return name_; }

    // Waits until the device answers on its control socket.
    ::testing::AssertionResult ready(Control& control) const {
        if (spawnError_ != 0)
            return ::testing::AssertionFailure() << "cannot start wireguard-go: " << std::strerror(spawnError_);
        // Up to 500 tries of 20 ms give the device about 10 s. Checking for an exited child on
        // each try ends the wait at once when wireguard-go cannot run.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (control.getDevice(name_)) return ::testing::AssertionSuccess();
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return ::testing::AssertionFailure() << "wireguard-go exited (it needs root and /dev/net/tun)";
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "wireguard-go did not open its control socket";
    }

private:
    static std::string nextName() {
        static int counter = 0;
        // Linux allows 15 characters in an interface name, so the process id is cut to three
        // digits, as in wgt123n1. The counter separates devices within one process.
        return "wgt" + std::to_string(getpid() % 1000) + "n" + std::to_string(++counter);
    }

    std::string name_;
    pid_t pid_ = -1;
    int spawnError_ = 0;
};

// One line of `wg show <iface> dump` per peer.
struct ShownPeer {
    std::string publicKey;
    std::string presharedKey;
    std::string allowedIps;  // sorted, comma-separated; wg prints them in trie order
    std::string keepalive;

    bool operator==(const ShownPeer&) const = default;
};

// gtest prints values through this operator, which makes a failed comparison of peers readable.
std::ostream& operator<<(std::ostream& out, const ShownPeer& peer) {
    return out << peer.publicKey << " psk=" << peer.presharedKey << " ips=" << peer.allowedIps
               << " keepalive=" << peer.keepalive;
}

// Splits at tabs and keeps empty fields in the middle, so positions stay right: "a", two tabs and
// "b" give three parts.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
    return parts;
}

std::string sortedList(const std::string& commaSeparated) {
    std::vector<std::string> items;
    std::istringstream in(commaSeparated);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    std::sort(items.begin(), items.end());
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
    return joined;
}

struct ShownDevice {
    std::string privateKey;
    std::string listenPort;
    std::vector<ShownPeer> peers;  // sorted by public key
};

// Reads a device back through wg and not through the code under test, so a mistake in that code
// cannot hide itself. Problems are recorded as test failures, and whatever was parsed is still
// returned.
ShownDevice show(const std::string& interfaceName) {
    ShownDevice device;
    FILE* pipe = popen(("wg show " + interfaceName + " dump").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run wg";
        return device;
    }
    std::string output;
    char chunk[65536];
    // Reads until the pipe is at its end, since a device with thousands of peers prints far more
    // than one chunk.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << "wg show " << interfaceName << " dump";

    std::istringstream lines(output);
    std::string line;
    if (std::getline(lines, line)) {
        auto head = fields(line);  // private-key public-key listen-port fwmark
        if (head.size() == 4) {
            device.privateKey = head[0];
            device.listenPort = head[2];
        }
    }
    while (std::getline(lines, line)) {
        auto peer = fields(line);  // public-key preshared-key endpoint allowed-ips handshake rx tx keepalive
        EXPECT_EQ(peer.size(), 8u) << line;
        // The check above records the failure but goes on, so this skip is what keeps the indexes
        // below within the vector.
        if (peer.size() != 8) continue;
        // Endpoint, handshake time and traffic counters are left out, as they are not part of what
        // the tests configure.
        device.peers.push_back({peer[0], peer[1], sortedList(peer[3]), peer[7]});
    }
    // Sorting by key makes comparisons independent of the order in which wg lists peers. Expected
    // lists have to be sorted the same way.
    std::sort(device.peers.begin(), device.peers.end(),
              [](const ShownPeer& a, const ShownPeer& b) { return a.publicKey < b.publicKey; });
    return device;
}

// Any 32 bytes are a usable public key; the device clamps private keys, so those are
// made clamped to read back unchanged.
Key numberedKey(uint32_t number, uint8_t salt) {
    Key key;
    // The cast wraps values over 255: with salt 40 the last byte is 40 + 31 * 7 = 257, stored as
    // 1.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(salt + i * 7);
    // The number takes the first four bytes, so different numbers give different keys under the
    // same salt.
    std::memcpy(key.data(), &number, sizeof number);
    return key;
}

Key privateKey(uint8_t salt) {
    Key key = numberedKey(0, salt);
    // Clamping for Curve25519 clears the low three bits of the first byte, then clears the top bit
    // and sets the next one in the last byte. With salt 1 the last byte goes from 218 to 90.
    key[0] &= 248;
    key[31] = (key[31] & 127) | 64;
    return key;
}

// Sets aside three ports per process, for offsets 0 to 2. The highest is 30000 + 9999 * 3 + 2 =
// 59999, which still fits 16 bits.
uint16_t testPort(int offset) { return static_cast<uint16_t>(30000 + (getpid() % 10000) * 3 + offset); }

// The device is a member, so it is started before SetUp, which then waits until it answers. The
// control handle is optional because opening it can fail; declared last, it is destroyed before
// the device ends.
class UapiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Control::open();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        control_.emplace(std::move(opened).value());
        ASSERT_TRUE(device_.ready(*control_));
    }

    Control& control() { return *control_; }
    const std::string& name() const { return device_.name(); }

private:
    UserspaceDevice device_;
    std::optional<Control> control_;
};

TEST_F(UapiDeviceTest, ConfiguresKeyPortAndPeers) {
    DeviceConfig config;
    config.privateKey = privateKey(1);
    config.listenPort = testPort(0);
    config.peers = {
        {numberedKey(1, 10), numberedKey(1, 20), 25,
         {parseNetwork("10.8.0.5/24").value(), parseNetwork("fd00::5/64").value()}},
        {numberedKey(2, 10), std::nullopt, 0, {parseNetwork("10.9.0.2/32").value()}},
        {numberedKey(3, 10), std::nullopt, 65535, {}},
    };
    Status configured = control().configureDevice(name(), config);
    ASSERT_TRUE(configured.ok()) << configured.error().message;

    const ShownDevice shown = show(name());
    EXPECT_EQ(shown.privateKey, encodeKey(config.privateKey));
    EXPECT_EQ(shown.listenPort, std::to_string(config.listenPort));
    std::vector<ShownPeer> expected = {
        {encodeKey(numberedKey(1, 10)), encodeKey(numberedKey(1, 20)), "10.8.0.0/24,fd00::/64", "25"},
        {encodeKey(numberedKey(2, 10)), "(none)", "10.9.0.2/32", "off"},
        {encodeKey(numberedKey(3, 10)), "(none)", "(none)", "65535"},
    };
    std::sort(expected.begin(), expected.end(),
              [](const ShownPeer& a, const ShownPeer& b) { return a.publicKey < b.publicKey; });
    EXPECT_EQ(shown.peers, expected);
}

TEST_F(UapiDeviceTest, ReplacingPeersDropsTheOldOnes) {
    DeviceConfig config;
    config.privateKey = privateKey(2);
    config.listenPort = testPort(1);
    config.peers = {{numberedKey(1, 30), std::nullopt, 0, {parseNetwork("10.8.0.1/32").value()}},
                    {numberedKey(2, 30), std::nullopt, 0, {parseNetwork("10.8.0.2/32").value()}}};
    ASSERT_TRUE(control().configureDevice(name(), config).ok());
    ASSERT_EQ(show(name()).peers.size(), 2u);

    const struct {
        const char* what;
        std::vector<PeerConfig> peers;
    } steps[] = {
        {"another peer set", {{numberedKey(3, 30), std::nullopt, 10, {parseNetwork("10.8.0.3/32").value()}}}},
        {"no peers at all", {}},
    };
    // Key and port stay the same and just the peers change, so leftover peers would show at once.
    // The empty step proves that an empty list clears the device instead of meaning no change.
    // With at most one peer per step, the expected keys need no sorting.
    for (const auto& step : steps) {
        config.peers = step.peers;
        Status configured = control().configureDevice(name(), config);
        ASSERT_TRUE(configured.ok()) << step.what << ": " << configured.error().message;
        std::vector<std::string> shownKeys, expectedKeys;
        for (const ShownPeer& peer : show(name()).peers) shownKeys.push_back(peer.publicKey);
        for (const PeerConfig& peer : step.peers) expectedKeys.push_back(encodeKey(peer.publicKey));
        EXPECT_EQ(shownKeys, expectedKeys) << step.what;
    }
}

TEST_F(UapiDeviceTest, TenThousandPeers) {
    DeviceConfig config;
    config.privateKey = privateKey(3);
    config.listenPort = testPort(2);
    for (uint32_t i = 0; i < 10000; ++i) {
        // The index is spread over the last two octets to give each peer its own address. For 9999
        // that is 9999 / 256 = 39 and 9999 % 256 = 15, so 10.20.39.15.
        const std::string address = "10.20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
        config.peers.push_back({numberedKey(i, 40), std::nullopt, 25, {parseNetwork(address).value()}});
    }
    Status configured = control().configureDevice(name(), config);
    ASSERT_TRUE(configured.ok()) << configured.error().message;

    EXPECT_TRUE(control().getDevice(name()).ok());  // a long answer is read to its end
    const ShownDevice shown = show(name());
    ASSERT_EQ(shown.peers.size(), 10000u);
    // The last peer added is looked up by its key, as sorting has moved it; its address shows that
    // the end of the long request arrived intact.
    const std::string lastKey = encodeKey(numberedKey(9999, 40));
    auto last = std::find_if(shown.peers.begin(), shown.peers.end(),
                             [&](const ShownPeer& peer) { return peer.publicKey == lastKey; });
    ASSERT_NE(last, shown.peers.end());
    EXPECT_EQ(last->allowedIps, "10.20.39.15/32");
}

TEST_F(UapiDeviceTest, RefusalCarriesTheDevicesErrno) {
    // A prefix longer than the address has bits is something parseNetwork never makes,
    // but the device is the one to refuse it.
    IpNetwork tooLong = parseNetwork("10.8.0.1/32").value();
    // Set after parsing, since an IPv4 prefix ends at 32.
    tooLong.prefixLength = 33;
    DeviceConfig config;
    config.privateKey = privateKey(4);
    config.peers = {{numberedKey(1, 50), std::nullopt, 0, {tooLong}}};

    Status configured = control().configureDevice(name(), config);
    ASSERT_FALSE(configured.ok());
    // 22 is EINVAL on Linux, and the device reports it as a negative number. The message has to
    // name the interface as well.
    EXPECT_NE(configured.error().message.find("errno=-22"), std::string::npos) << configured.error().message;
    EXPECT_NE(configured.error().message.find(name()), std::string::npos) << configured.error().message;

    // The connection is not reused, so the next request starts clean.
    config.peers[0].allowedIps = {parseNetwork("10.8.0.1/32").value()};
    // Only the prefix differs from the refused request, so success here also shows that the prefix
    // was the cause.
    EXPECT_TRUE(control().configureDevice(name(), config).ok());
}

TEST(UapiDeviceLookupTest, UnknownNameIsNoDevice) {
    auto control = Control::open();
    ASSERT_TRUE(control.ok()) << control.error().message;
    // Generated device names have a number after the "n", so this one cannot match a device made
    // by these tests.
    Status lookup = control->getDevice("wgt" + std::to_string(getpid() % 1000) + "none");
    ASSERT_FALSE(lookup.ok());
    EXPECT_NE(lookup.error().message.find("no such device"), std::string::npos) << lookup.error().message;
}

}  // namespace
}  // namespace wendal::wireguard
