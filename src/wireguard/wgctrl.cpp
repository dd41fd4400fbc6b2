/*
 * Routes each operation on a named device to the side that has it: userspace is asked first, and
 * the kernel only when the userspace lookup gives no answer at all. A userspace error is final and
 * is returned with the device's name added, not retried in the kernel. Names are checked in the
 * public methods; the private helpers rely on that and must not be called with an unchecked one.
 */
#include "wireguard/wgctrl.hpp"

#include <net/if.h>

#include "wireguard/wgctrl_difference.hpp"
#include "wireguard/wgctrl_uapi.hpp"

namespace wendal::wireguard {
namespace {

// IFNAMSIZ, 16 on Linux, counts the terminating NUL, so 15 characters pass and 16 are refused. The
// explicit length 2 keeps the NUL byte in the search set, where the literal would otherwise end
// after the slash.
Status checkInterfaceName(const std::string& name) {
    // A "/" would lead the control socket path out of its folder.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return Error("invalid interface name \"" + name + "\"");
    return Status::success();
}

}  // namespace

Result<Control> Control::open(std::chrono::milliseconds timeLimit) {
    auto kernel = KernelDevices::open(timeLimit);
    if (!kernel) return kernel.error();
    return Control(std::move(kernel).value(), timeLimit);
}

Status Control::getDevice(const std::string& name) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    if (auto answer = uapiGetDevice(name)) {
        if (!*answer) return answer->error().wrap("userspace wireguard device \"" + name + "\"");
        return Status::success();
    }
    return kernel_.getDevice(name);
}

Result<DeviceState> Control::readDevice(const std::string& name) {
    if (Status valid = checkInterfaceName(name); !valid) return valid.error();
    return readChecked(name);
}

std::optional<Result<DeviceState>> Control::findDevice(const std::string& name) {
    if (!checkInterfaceName(name)) return std::nullopt;
    if (auto answer = uapiReadDevice(name, timeLimit_)) {
        if (!*answer)
            return Result<DeviceState>(answer->error().wrap("cannot read userspace wireguard device \"" + name + "\""));
        return answer;
    }
    return kernel_.findDevice(name);
}

Status Control::setDevice(const std::string& name, const DeviceChange& change) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    return setChecked(name, change);
}

Status Control::configureDevice(const std::string& name, const DeviceConfig& config) {
    if (Status valid = checkInterfaceName(name); !valid) return valid;
    // The difference is taken against what the device holds now, so a failed read ends the update
    // before anything is sent. An empty difference sends no request.
    auto current = readChecked(name);
    if (!current) return current.error();
    const DeviceChange change = changeBetween(*current, intendedState(config));
    if (change.empty()) return Status::success();
    return setChecked(name, change);
}

Result<DeviceState> Control::readChecked(const std::string& name) {
    if (auto answer = uapiReadDevice(name, timeLimit_)) {
        if (!*answer) return answer->error().wrap("cannot read userspace wireguard device \"" + name + "\"");
        return std::move(*answer).value();
    }
    return kernel_.readDevice(name);
}

Status Control::setChecked(const std::string& name, const DeviceChange& change) {
    if (auto answer = uapiSetDevice(name, change, timeLimit_)) {
        if (!*answer) return answer->error().wrap("cannot configure userspace wireguard device \"" + name + "\"");
        return Status::success();
    }
    return kernel_.setDevice(name, change);
}

}  // namespace wendal::wireguard
