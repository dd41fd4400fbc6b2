#include "wireguard/wgctrl_uapi.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wendal::wg::uapi {
namespace {

// Long enough for a device to take in tens of thousands of peers, short enough that a
// hung device does not hold the caller forever.
constexpr int kTimeoutSeconds = 30;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errnoText(int errnum) { return std::string(std::strerror(errnum)) + " (errno " + std::to_string(errnum) + ")"; }

// nullopt when nothing listens at the device's socket (absent, or left behind by a device
// that exited).
std::optional<Descriptor> connectToDevice(const std::string& interfaceName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(interfaceName);
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::nullopt;
    const timeval timeout{kTimeoutSeconds, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return socket;
}

// 0 or the errno that stopped the write.
int sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return errno;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return 0;
}

// Reads until the blank line that ends every answer; 0 or the errno that stopped reading.
int receiveAnswer(int fd, std::string& answer) {
    char chunk[65536];
    while (!answer.ends_with("\n\n")) {
        ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) return errno;
        if (received == 0) return 0;
        answer.append(chunk, static_cast<size_t>(received));
    }
    return 0;
}

Status converse(const Descriptor& socket, std::string_view request) {
    const int sendError = sendAll(socket.get(), request);
    // A device that rejects a line may answer and hang up before reading the rest; its
    // answer says more than the broken pipe.
    if (sendError != 0 && sendError != EPIPE && sendError != ECONNRESET)
        return Error("cannot write to the device's control socket: " + errnoText(sendError));
    std::string answer;
    const int receiveError = receiveAnswer(socket.get(), answer);
    if (answer.ends_with("\n\n")) return parseAnswer(answer);
    if (sendError != 0) return Error("cannot write to the device's control socket: " + errnoText(sendError));
    if (receiveError != 0) return Error("cannot read the device's answer: " + errnoText(receiveError));
    return Error("the device closed its control socket without answering");
}

void appendHex(std::string& out, const Key& key) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t byte : key) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
}

void appendKeyLine(std::string& out, std::string_view name, const Key& key) {
    out += name;
    out += '=';
    appendHex(out, key);
    out += '\n';
}

}  // namespace

std::string socketPath(std::string_view interfaceName) {
    return "/var/run/wireguard/" + std::string(interfaceName) + ".sock";
}

std::string buildSetRequest(const DeviceConfig& config) {
    std::string out;
    // About 200 bytes per peer with a preshared key and one allowed IP; one allocation
    // for the usual case.
    out.reserve(128 + config.peers.size() * 256);
    out += "set=1\n";
    appendKeyLine(out, "private_key", config.privateKey);
    out += "listen_port=" + std::to_string(config.listenPort) + "\n";
    if (config.replacePeers) out += "replace_peers=true\n";
    for (const PeerConfig& peer : config.peers) {
        appendKeyLine(out, "public_key", peer.publicKey);
        if (peer.presharedKey) appendKeyLine(out, "preshared_key", *peer.presharedKey);
        out += "persistent_keepalive_interval=" + std::to_string(peer.persistentKeepalive) + "\n";
        for (const IpNetwork& network : peer.allowedIps) out += "allowed_ip=" + formatNetwork(network) + "\n";
    }
    out += '\n';
    return out;
}

Status parseAnswer(std::string_view answer) {
    // Answers to "get" hold the private key: errors never quote them.
    if (!answer.ends_with("\n\n")) return Error("incomplete answer from the device");
    std::string_view body = answer.substr(0, answer.size() - 2);
    const size_t lineStart = body.rfind('\n');
    std::string_view line = lineStart == std::string_view::npos ? body : body.substr(lineStart + 1);
    constexpr std::string_view kPrefix = "errno=";
    if (!line.starts_with(kPrefix)) return Error("the device's answer does not end with an errno line");
    line.remove_prefix(kPrefix.size());
    int code = 0;
    auto [end, failure] = std::from_chars(line.data(), line.data() + line.size(), code);
    if (failure != std::errc() || end != line.data() + line.size())
        return Error("the device's answer has a malformed errno line");
    if (code == 0) return Status::success();
    return Error("the device refused the request: errno=" + std::to_string(code) + " (" + std::strerror(code < 0 && code != INT_MIN ? -code : code) +
                 ")");
}

std::optional<Status> getDevice(const std::string& interfaceName) {
    // A device that accepts the connection is there. Asking it with "get=1" would have
    // it write out every peer, megabytes for a large server, only to learn that.
    auto socket = connectToDevice(interfaceName);
    if (!socket) return std::nullopt;
    return Status::success();
}

std::optional<Status> setDevice(const std::string& interfaceName, const DeviceConfig& config) {
    auto socket = connectToDevice(interfaceName);
    if (!socket) return std::nullopt;
    return converse(*socket, buildSetRequest(config));
}

}  // namespace wendal::wg::uapi
