#include "wireguard/wgctrl_uapi.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/unique_fd.hpp"

namespace wendal::wireguard {
namespace {

std::string errnoText(int errnum) { return std::string(std::strerror(errnum)) + " (errno " + std::to_string(errnum) + ")"; }

// nullopt when nothing listens at the device's socket (absent, or left behind by a device
// that exited). The socket does not block: every wait goes through waitFor.
std::optional<UniqueFd> connectToDevice(const std::string& interfaceName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = uapiSocketPath(interfaceName);
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return std::nullopt;
    // A Unix socket connects at once or not at all: a device that does not accept
    // (stopped, busy) still has its connection queued until the backlog is full.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return socket;
}

// How often a wait looks whether the device has moved on.
constexpr std::chrono::milliseconds kProgressCheck{100};

// The CPU time the process has used so far, in clock ticks; -1 when unknown.
long long cpuTicks(pid_t pid) {
    if (pid <= 0) return -1;
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (file == nullptr) return -1;
    char text[1024];
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The name in parentheses may hold blanks; utime and stime are the 12th and 13th
    // fields after it.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return -1;
    long long utime = 0, stime = 0;
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

// The time limit of an exchange applies to silence, not to the whole exchange: a device
// that takes in 10,000 new peers on a busy machine may need far longer than the limit, but
// it keeps working through the request line by line, and then answers. Progress is any
// byte written or read, the device taking in bytes already queued on the socket, and the
// device's process using the CPU. The last one matters because wireguard-go slows down as
// its peer table grows: it frees the socket's buffer in blocks of 32 KiB, and on a busy
// machine the last blocks of a 10,000-peer request took minutes each. A stopped or
// deadlocked device uses no CPU and is cut off.
class Silence {
public:
    Silence(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) devicePid_ = peer.pid;
        progressed();
    }

    void progressed() {
        quietUntil_ = std::chrono::steady_clock::now() + limit_;
        queued_ = queuedBytes();
        cpu_ = cpuTicks(devicePid_);
    }

    // 0 once the socket is ready for `events`, ETIMEDOUT when the device has been silent
    // for the whole limit first.
    int waitFor(short events) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(quietUntil_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd entry{fd_, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kProgressCheck).count()));
            if (ready > 0) return 0;
            if (ready < 0 && errno != EINTR) return errno;
            if (const int queued = queuedBytes(); queued >= 0 && queued < queued_) progressed();
            if (const long long cpu = cpuTicks(devicePid_); cpu > cpu_) progressed();
        }
    }

private:
    // What we wrote that the device has not read yet; -1 when the kernel does not say.
    int queuedBytes() const {
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
        return queued;
    }

    int fd_;
    std::chrono::milliseconds limit_;
    pid_t devicePid_ = -1;
    std::chrono::steady_clock::time_point quietUntil_;
    int queued_ = 0;
    long long cpu_ = -1;
};

// 0 or the errno that stopped the write.
int sendAll(int fd, std::string_view data, Silence& silence) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            if (int waited = silence.waitFor(POLLOUT); waited != 0) return waited;
            continue;
        }
        if (sent < 0) return errno;
        data.remove_prefix(static_cast<size_t>(sent));
        silence.progressed();
    }
    return 0;
}

// Reads until the blank line that ends every answer; 0 or the errno that stopped reading.
int receiveAnswer(int fd, std::string& answer, Silence& silence) {
    char chunk[65536];
    while (!answer.ends_with("\n\n")) {
        ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && errno == EAGAIN) {
            if (int waited = silence.waitFor(POLLIN); waited != 0) return waited;
            continue;
        }
        if (received < 0) return errno;
        if (received == 0) return 0;
        answer.append(chunk, static_cast<size_t>(received));
        silence.progressed();
    }
    return 0;
}

Error timedOut() { return Error("the device did not answer in time"); }

// The whole answer, or why there is none.
Result<std::string> converse(const UniqueFd& socket, std::string_view request, std::chrono::milliseconds silenceLimit) {
    Silence silence(socket.get(), silenceLimit);
    const int sendError = sendAll(socket.get(), request, silence);
    if (sendError == ETIMEDOUT) return timedOut();
    // A device that rejects a line may answer and hang up before reading the rest; its
    // answer says more than the broken pipe.
    if (sendError != 0 && sendError != EPIPE && sendError != ECONNRESET)
        return Error("cannot write to the device's control socket: " + errnoText(sendError));
    std::string answer;
    const int receiveError = receiveAnswer(socket.get(), answer, silence);
    if (answer.ends_with("\n\n")) return answer;
    if (receiveError == ETIMEDOUT) return timedOut();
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

bool parseHexKey(std::string_view hex, Key& key) {
    if (hex.size() != key.size() * 2) return false;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

std::string uapiSocketPath(std::string_view interfaceName) {
    return "/var/run/wireguard/" + std::string(interfaceName) + ".sock";
}

std::string buildUapiSetRequest(const DeviceChange& change) {
    std::string out;
    // About 200 bytes per peer with a preshared key and one allowed IP; one allocation
    // for the usual case.
    out.reserve(128 + change.peers.size() * 256);
    out += "set=1\n";
    if (change.privateKey) appendKeyLine(out, "private_key", *change.privateKey);
    if (change.listenPort) out += "listen_port=" + std::to_string(*change.listenPort) + "\n";
    if (change.replacePeers) out += "replace_peers=true\n";
    for (const PeerChange& peer : change.peers) {
        appendKeyLine(out, "public_key", peer.publicKey);
        if (peer.remove) {
            out += "remove=true\n";
            continue;
        }
        if (peer.presharedKey) appendKeyLine(out, "preshared_key", *peer.presharedKey);
        if (peer.persistentKeepalive)
            out += "persistent_keepalive_interval=" + std::to_string(*peer.persistentKeepalive) + "\n";
        if (peer.replaceAllowedIps) out += "replace_allowed_ips=true\n";
        for (const IpNetwork& network : peer.allowedIps) out += "allowed_ip=" + formatNetwork(network) + "\n";
    }
    out += '\n';
    return out;
}

Status parseUapiAnswer(std::string_view answer) {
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

Result<DeviceState> parseUapiDevice(std::string_view answer) {
    if (Status outcome = parseUapiAnswer(answer); !outcome) return outcome.error();
    // Lines are "key=value"; keys this code has no use for (firewall mark, protocol
    // version, handshake nanoseconds) are passed over. The private key is never quoted in an error.
    DeviceState device;
    PeerState* peer = nullptr;
    std::string_view rest = answer.substr(0, answer.size() - 2);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return Error("the device's answer holds a line without \"=\"");
        const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        const auto number = [&](auto& into) -> Status {
            auto [at, failure] = std::from_chars(value.data(), value.data() + value.size(), into);
            if (failure != std::errc() || at != value.data() + value.size())
                return Error("the device's answer has a malformed " + std::string(key) + " line");
            return Status::success();
        };
        const auto hexKey = [&](Key& into) -> Status {
            if (!parseHexKey(value, into)) return Error("the device's answer has a malformed " + std::string(key) + " line");
            return Status::success();
        };
        Status read;
        if (key == "public_key") {
            device.peers.emplace_back();
            peer = &device.peers.back();
            read = hexKey(peer->publicKey);
        } else if (key == "private_key" && !peer) {
            read = hexKey(device.privateKey);
        } else if (key == "listen_port" && !peer) {
            read = number(device.listenPort);
        } else if (key == "preshared_key" && peer) {
            read = hexKey(peer->presharedKey);
        } else if (key == "persistent_keepalive_interval" && peer) {
            read = number(peer->persistentKeepalive);
        } else if (key == "allowed_ip" && peer) {
            auto network = parseNetwork(value);
            if (!network) return Error("the device's answer has a malformed allowed_ip line");
            peer->allowedIps.push_back(*network);
        } else if (key == "endpoint" && peer) {
            peer->activity.endpoint = value;
        } else if (key == "last_handshake_time_sec" && peer) {
            read = number(peer->activity.latestHandshake);
        } else if (key == "rx_bytes" && peer) {
            read = number(peer->activity.receivedBytes);
        } else if (key == "tx_bytes" && peer) {
            read = number(peer->activity.sentBytes);
        }
        if (!read) return read.error();
    }
    return device;
}

std::optional<Status> uapiGetDevice(const std::string& interfaceName) {
    // A device that accepts the connection is there. Asking it with "get=1" would have
    // it write out every peer, megabytes for a large server, only to learn that.
    auto socket = connectToDevice(interfaceName);
    if (!socket) return std::nullopt;
    return Status::success();
}

std::optional<Result<DeviceState>> uapiReadDevice(const std::string& interfaceName,
                                                  std::chrono::milliseconds silenceLimit) {
    auto socket = connectToDevice(interfaceName);
    if (!socket) return std::nullopt;
    auto answer = converse(*socket, "get=1\n\n", silenceLimit);
    if (!answer) return Result<DeviceState>(answer.error());
    return parseUapiDevice(*answer);
}

std::optional<Status> uapiSetDevice(const std::string& interfaceName, const DeviceChange& change,
                                    std::chrono::milliseconds silenceLimit) {
    auto socket = connectToDevice(interfaceName);
    if (!socket) return std::nullopt;
    auto answer = converse(*socket, buildUapiSetRequest(change), silenceLimit);
    if (!answer) return Status(answer.error());
    return parseUapiAnswer(*answer);
}

}  // namespace wendal::wireguard
