// A slow device is not a stuck one: the device time limit cuts off a device that stays
// silent, never one that keeps taking in its request or giving its answer, however long
// the whole exchange takes (wireguard-go taking in 10,000 new peers on a busy machine).
#include "wireguard/wgctrl.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/wg_tools.hpp"
#include "wireguard/wgctrl_uapi.hpp"

namespace wendal::wireguard {
namespace {

using namespace std::chrono_literals;

// A stand-in for a userspace device's control socket that reads each request and writes
// each answer `piece` bytes at a time with a pause after every piece: never silent for
// longer than the pause, and slow in total.
class SlowDevice {
public:
    SlowDevice(std::string name, size_t piece, std::chrono::milliseconds pause, std::string getAnswer)
        : name_(std::move(name)), path_(uapiSocketPath(name_)), piece_(piece), pause_(pause),
          getAnswer_(std::move(getAnswer)) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowDevice() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

    const std::string& name() const { return name_; }
    std::string lastRequest() const {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            converse(connection);
            ::close(connection);
        }
    }

    void converse(int connection) {
        std::string request;
        std::vector<char> buffer(piece_);
        while (!request.ends_with("\n\n")) {
            const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            request.append(buffer.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(pause_);
        }
        {
            std::lock_guard lock(mutex_);
            lastRequest_ = request;
        }
        const std::string answer = request.starts_with("get=1\n") ? getAnswer_ : "errno=0\n\n";
        for (size_t at = 0; at < answer.size(); at += piece_) {
            if (::send(connection, answer.data() + at, std::min(piece_, answer.size() - at), MSG_NOSIGNAL) < 0) return;
            std::this_thread::sleep_for(pause_);
        }
    }

    std::string name_, path_;
    size_t piece_;
    std::chrono::milliseconds pause_;
    std::string getAnswer_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string lastRequest_;
    std::thread thread_;
};

Key keyOf(size_t n) {
    Key key{};
    for (size_t i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(n >> (8 * i));
    key[31] = 0x40;
    return key;
}

DeviceState deviceWithPeers(size_t count) {
    DeviceState device;
    device.privateKey = keyOf(1'000'000);
    device.listenPort = 51820;
    for (size_t i = 0; i < count; ++i)
        device.peers.push_back({keyOf(i), Key{}, 25, {parseNetwork("10.9." + std::to_string(i / 250) + "." +
                                                                   std::to_string(i % 250 + 1) + "/32").value()}});
    return device;
}

// What wireguard-go answers to "get=1" for the device.
std::string getAnswerFor(const DeviceState& device) {
    DeviceChange change{.privateKey = device.privateKey, .listenPort = device.listenPort};
    for (const PeerState& peer : device.peers)
        change.peers.push_back({.publicKey = peer.publicKey, .presharedKey = peer.presharedKey,
                                .persistentKeepalive = peer.persistentKeepalive, .allowedIps = peer.allowedIps});
    std::string request = buildUapiSetRequest(change);
    return request.substr(std::string_view("set=1\n").size(), request.size() - 7) + "errno=0\n\n";
}

// Each exchange takes about twice the limit in all; no pause comes near it. The kernel
// frees a queued request in blocks of up to 32 KiB, so what the device has taken in shows
// every four pieces.
constexpr auto kLimit = 1s;
constexpr auto kPause = 50ms;
constexpr size_t kPiece = 8192;
constexpr size_t kPeers = 1500;

TEST(SlowDeviceTest, ReadingALargeDeviceSlowlyIsNotCutOff) {
    const DeviceState device = deviceWithPeers(kPeers);  // about 320 KB of answer
    SlowDevice slow(test::uniqueInterfaceName("wgslow"), kPiece, kPause, getAnswerFor(device));
    auto control = Control::open(kLimit);
    ASSERT_TRUE(control.ok()) << control.error().message;

    const auto start = std::chrono::steady_clock::now();
    auto read = control->readDevice(slow.name());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, device);
    EXPECT_GT(took, kLimit);
}

TEST(SlowDeviceTest, ALargeRequestTakenInSlowlyIsNotCutOff) {
    SlowDevice slow(test::uniqueInterfaceName("wgslow"), kPiece, kPause, "");
    auto control = Control::open(kLimit);
    ASSERT_TRUE(control.ok()) << control.error().message;

    // About 400 KB of request: once the last of it is written, the device goes on
    // reading what waits in the socket's buffer while nothing more is written or read.
    DeviceChange change{.replacePeers = true};
    for (const PeerState& peer : deviceWithPeers(2 * kPeers).peers)
        change.peers.push_back({.publicKey = peer.publicKey, .persistentKeepalive = 25, .allowedIps = peer.allowedIps});
    const auto start = std::chrono::steady_clock::now();
    Status set = control->setDevice(slow.name(), change);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(slow.lastRequest(), buildUapiSetRequest(change));
    EXPECT_GT(took, kLimit);
}

}  // namespace
}  // namespace wendal::wireguard
