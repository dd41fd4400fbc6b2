#pragma once
// Kernel WireGuard requests and replies as bytes. Building and reading them apart from the
// socket lets them be checked on machines without the WireGuard kernel module.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wireguard/device.hpp"

namespace wendal::wireguard {

using NetlinkMessage = std::vector<uint8_t>;

// The errno behind a kernel refusal, for callers that take some refusals as answers
// (ENOENT for an unknown family, ENODEV for an unknown device).
struct KernelErrorDetail : ErrorDetail {
    explicit KernelErrorDetail(int errnum) : errnum(errnum) {}
    int errnum;
};

// The largest request sent: a page, at most 8 KiB, as wg(8) does. Bigger requests would
// need larger contiguous allocations in the kernel.
size_t netlinkRequestSizeLimit();

NetlinkMessage buildGetFamilyRequest(uint32_t sequence, std::string_view familyName);
// A dump request; the kernel answers with the device's data or ENODEV.
NetlinkMessage buildGetDeviceRequest(uint16_t familyId, uint32_t sequence, std::string_view interfaceName);
// WG_CMD_SET_DEVICE requests numbered from firstSequence on, each within sizeLimit. Only
// the first carries the device's key, port and replace-peers flag. A peer whose allowed
// IPs do not fit goes on in the next request under the same public key, with only the
// remaining allowed IPs (and without its flags, which would drop the ones sent).
std::vector<NetlinkMessage> buildSetDeviceRequests(uint16_t familyId, uint32_t firstSequence,
                                                   std::string_view interfaceName, const DeviceChange& change,
                                                   size_t sizeLimit);

// Adds what one message of a WG_CMD_GET_DEVICE dump holds to `device`. A peer too large
// for one message goes on in the next under the same public key.
Status readDeviceMessage(std::span<const uint8_t> message, DeviceState& device);

// The outcome that an NLMSG_ERROR (acknowledgement or refusal) or NLMSG_DONE (end of a
// dump, possibly carrying an errno) message reports.
Status kernelStatus(std::span<const uint8_t> message);

// The family id in a CTRL_CMD_GETFAMILY reply.
Result<uint16_t> parseFamilyId(std::span<const uint8_t> message);

enum class NetlinkExchange { Continues, Finished };
using DataHandler = std::function<Status(std::span<const uint8_t> message)>;

// Walks the messages of one received datagram that answer `sequence`, handing data
// messages to onData. Finished once the request is acknowledged or its dump is done.
Result<NetlinkExchange> readReplies(std::span<const uint8_t> datagram, uint32_t sequence, const DataHandler& onData);

}  // namespace wendal::wireguard
