#include "wireguard/wgctrl_kernel.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/netlink_message.hpp"

namespace wendal::wireguard {
namespace {

// Dump replies come in chunks of up to a page or two; this holds any of them whole.
constexpr size_t kReceiveBufferSize = 32768;

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error noSuchDevice(const std::string& name) { return Error("no such device \"" + name + "\""); }

bool refusedWith(const Status& status, int errnum) {
    const auto* kernel = status.error().as<KernelErrorDetail>();
    return kernel && kernel->errnum == errnum;
}

// Sends one request and reads until the kernel acknowledges it or ends its dump, or the
// kernel stays silent for silenceLimit. Every part of a dump restarts the wait, so a
// large device that is still being read out is not cut off. (A set request is carried
// out while it is being sent, in the kernel, and cannot be cut short at all.)
Status exchange(mnl_socket* socket, const NetlinkMessage& request, uint32_t sequence, const DataHandler& onData,
                std::chrono::milliseconds silenceLimit) {
    const auto limit = std::chrono::ceil<std::chrono::microseconds>(silenceLimit);
    const timeval wait{static_cast<time_t>(limit.count() / 1'000'000), static_cast<suseconds_t>(limit.count() % 1'000'000)};
    ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (mnl_socket_sendto(socket, request.data(), request.size()) < 0) return systemError("netlink send");
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    for (;;) {
        ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Error("the kernel did not answer in time");
        if (received < 0) return systemError("netlink receive");
        auto progress = readReplies({buffer.data(), static_cast<size_t>(received)}, sequence, onData);
        if (!progress) return progress.error();
        if (*progress == NetlinkExchange::Finished) return Status::success();
    }
}

Status ignoreData(std::span<const uint8_t>) { return Status::success(); }

}  // namespace

void KernelDevices::SocketCloser::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

Result<KernelDevices> KernelDevices::open(std::chrono::milliseconds silenceLimit) {
    Socket socket(mnl_socket_open(NETLINK_GENERIC));
    if (!socket) return systemError("cannot open a generic netlink socket");
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return systemError("cannot bind a netlink socket");
    // Extended acks say why the kernel refused; capped acks keep large set requests from
    // coming back inside every acknowledgement. Kernels without them still work.
    int on = 1;
    (void)mnl_socket_setsockopt(socket.get(), NETLINK_EXT_ACK, &on, sizeof on);
    (void)mnl_socket_setsockopt(socket.get(), NETLINK_CAP_ACK, &on, sizeof on);

    KernelDevices devices(std::move(socket), silenceLimit);
    const uint32_t sequence = ++devices.sequence_;
    uint16_t familyId = 0;
    Status status = exchange(devices.socket_.get(), buildGetFamilyRequest(sequence, WG_GENL_NAME), sequence,
                             [&](std::span<const uint8_t> message) -> Status {
                                 auto id = parseFamilyId(message);
                                 if (!id) return id.error();
                                 familyId = *id;
                                 return Status::success();
                             },
                             silenceLimit);
    // ENOENT: no WireGuard module loaded, so only userspace devices exist.
    if (!status && !refusedWith(status, ENOENT))
        return status.error().wrap("cannot look up the \"" WG_GENL_NAME "\" netlink family");
    devices.familyId_ = familyId;
    return devices;
}

Status KernelDevices::getDevice(const std::string& name) {
    if (familyId_ == 0) return noSuchDevice(name);
    const uint32_t sequence = ++sequence_;
    Status status =
        exchange(socket_.get(), buildGetDeviceRequest(familyId_, sequence, name), sequence, ignoreData, silenceLimit_);
    if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
    if (!status) return status.error().wrap("cannot read wireguard device \"" + name + "\"");
    return Status::success();
}

Result<DeviceState> KernelDevices::dump(const std::string& name, bool& unreadable) {
    if (familyId_ == 0) return noSuchDevice(name);
    const uint32_t sequence = ++sequence_;
    DeviceState device;
    Status status = exchange(
        socket_.get(), buildGetDeviceRequest(familyId_, sequence, name), sequence,
        [&](std::span<const uint8_t> message) {
            Status read = readDeviceMessage(message, device);
            unreadable = !read;
            return read;
        },
        silenceLimit_);
    if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
    if (!status) return status.error().wrap("cannot read wireguard device \"" + name + "\"");
    return device;
}

Result<DeviceState> KernelDevices::readDevice(const std::string& name) {
    bool unreadable = false;
    return dump(name, unreadable);
}

std::optional<Result<DeviceState>> KernelDevices::findDevice(const std::string& name) {
    bool unreadable = false;
    auto device = dump(name, unreadable);
    if (!device && !unreadable) return std::nullopt;
    return device;
}

Status KernelDevices::setDevice(const std::string& name, const DeviceChange& change) {
    if (familyId_ == 0) return noSuchDevice(name);
    const auto requests = buildSetDeviceRequests(familyId_, sequence_ + 1, name, change, netlinkRequestSizeLimit());
    for (const NetlinkMessage& request : requests) {
        const uint32_t sequence = ++sequence_;
        Status status = exchange(socket_.get(), request, sequence, ignoreData, silenceLimit_);
        if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
        if (!status) return status.error().wrap("cannot configure wireguard device \"" + name + "\"");
    }
    return Status::success();
}

}  // namespace wendal::wireguard
