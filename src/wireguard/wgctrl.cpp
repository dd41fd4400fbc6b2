#include "wireguard/wgctrl.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "wireguard/netlink_message.hpp"
#include "wireguard/wgctrl_difference.hpp"
#include "wireguard/wgctrl_uapi.hpp"

namespace wendal::wg {
namespace {

// Dump replies come in chunks of up to a page or two; this holds any of them whole.
constexpr size_t kReceiveBufferSize = 32768;

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Status checkInterfaceName(const std::string& name) {
    // A "/" would lead the control socket path out of its folder.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return Error("invalid interface name \"" + name + "\"");
    return Status::success();
}

Error noSuchDevice(const std::string& name) { return Error("no such device \"" + name + "\""); }

bool refusedWith(const Status& status, int errnum) {
    const auto* kernel = status.error().as<netlink::KernelErrorDetail>();
    return kernel && kernel->errnum == errnum;
}

// Sends one request and reads until the kernel acknowledges it or ends its dump, or the
// kernel stays silent for silenceLimit. Every part of a dump restarts the wait, so a
// large device that is still being read out is not cut off. (A set request is carried
// out while it is being sent, in the kernel, and cannot be cut short at all.)
Status exchange(mnl_socket* socket, const netlink::Message& request, uint32_t sequence,
                const netlink::DataHandler& onData, std::chrono::milliseconds silenceLimit) {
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
        auto progress = netlink::readReplies({buffer.data(), static_cast<size_t>(received)}, sequence, onData);
        if (!progress) return progress.error();
        if (*progress == netlink::Exchange::Finished) return Status::success();
    }
}

Status ignoreData(std::span<const uint8_t>) { return Status::success(); }

}  // namespace

void Control::SocketCloser::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

Result<Control> Control::open(std::chrono::milliseconds timeLimit) {
    Socket socket(mnl_socket_open(NETLINK_GENERIC));
    if (!socket) return systemError("cannot open a generic netlink socket");
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return systemError("cannot bind a netlink socket");
    // Extended acks say why the kernel refused; capped acks keep large set requests from
    // coming back inside every acknowledgement. Kernels without them still work.
    int on = 1;
    (void)mnl_socket_setsockopt(socket.get(), NETLINK_EXT_ACK, &on, sizeof on);
    (void)mnl_socket_setsockopt(socket.get(), NETLINK_CAP_ACK, &on, sizeof on);

    Control control(std::move(socket), timeLimit);
    const uint32_t sequence = ++control.sequence_;
    uint16_t familyId = 0;
    Status status = exchange(control.socket_.get(), netlink::buildGetFamilyRequest(sequence, WG_GENL_NAME), sequence,
                             [&](std::span<const uint8_t> message) -> Status {
                                 auto id = netlink::parseFamilyId(message);
                                 if (!id) return id.error();
                                 familyId = *id;
                                 return Status::success();
                             },
                             timeLimit);
    // ENOENT: no WireGuard module loaded, so only userspace devices exist.
    if (!status && !refusedWith(status, ENOENT))
        return status.error().wrap("cannot look up the \"" WG_GENL_NAME "\" netlink family");
    control.familyId_ = familyId;
    return control;
}

Status Control::getDevice(const std::string& name) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    if (auto answer = uapi::getDevice(name)) {
        if (!*answer) return answer->error().wrap("userspace wireguard device \"" + name + "\"");
        return Status::success();
    }
    if (familyId_ == 0) return noSuchDevice(name);

    const uint32_t sequence = ++sequence_;
    Status status = exchange(socket_.get(), netlink::buildGetDeviceRequest(familyId_, sequence, name), sequence,
                             ignoreData, timeLimit_);
    if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
    if (!status) return status.error().wrap("cannot read wireguard device \"" + name + "\"");
    return Status::success();
}

Result<DeviceState> Control::readDevice(const std::string& name) {
    if (Status valid = checkInterfaceName(name); !valid) return valid.error();
    return readChecked(name);
}

Status Control::setDevice(const std::string& name, const DeviceChange& change) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    return setChecked(name, change);
}

Status Control::configureDevice(const std::string& name, const DeviceConfig& config) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    auto current = readChecked(name);
    if (!current) return current.error();
    const DeviceChange change = changeBetween(*current, intendedState(config));
    if (change.empty()) return Status::success();
    return setChecked(name, change);
}

Result<DeviceState> Control::readChecked(const std::string& name) {
    if (auto answer = uapi::readDevice(name, timeLimit_)) {
        if (!*answer) return answer->error().wrap("cannot read userspace wireguard device \"" + name + "\"");
        return std::move(*answer).value();
    }
    if (familyId_ == 0) return noSuchDevice(name);

    const uint32_t sequence = ++sequence_;
    DeviceState device;
    Status status = exchange(
        socket_.get(), netlink::buildGetDeviceRequest(familyId_, sequence, name), sequence,
        [&](std::span<const uint8_t> message) { return netlink::readDeviceMessage(message, device); }, timeLimit_);
    if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
    if (!status) return status.error().wrap("cannot read wireguard device \"" + name + "\"");
    return device;
}

Status Control::setChecked(const std::string& name, const DeviceChange& change) {
    if (auto answer = uapi::setDevice(name, change, timeLimit_)) {
        if (!*answer) return answer->error().wrap("cannot configure userspace wireguard device \"" + name + "\"");
        return Status::success();
    }
    if (familyId_ == 0) return noSuchDevice(name);

    const auto requests =
        netlink::buildSetDeviceRequests(familyId_, sequence_ + 1, name, change, netlink::requestSizeLimit());
    for (const netlink::Message& request : requests) {
        const uint32_t sequence = ++sequence_;
        Status status = exchange(socket_.get(), request, sequence, ignoreData, timeLimit_);
        if (!status && refusedWith(status, ENODEV)) return noSuchDevice(name);
        if (!status) return status.error().wrap("cannot configure wireguard device \"" + name + "\"");
    }
    return Status::success();
}

}  // namespace wendal::wg
