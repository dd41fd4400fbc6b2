/*
 * Turns device queries and changes into generic-netlink request bytes and reads the kernel's
 * answers back, without touching a socket. On the way out, Request bounds the buffer and a Cursor
 * records how far the peer list got, so one change can span several messages. On the way in,
 * readReplies splits a datagram, settles acknowledgements and errors through kernelStatus and
 * hands data messages to a handler, which can pass them to readDeviceMessage. The messages of one
 * dump must be read in order into the same DeviceState, because a continued peer is recognised
 * only by the peer stored last.
 */
#include "wireguard/netlink_message.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <arpa/inet.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace wendal::wireguard {
namespace {

// One generic-netlink request being written into a buffer of the size limit; the libmnl
// *_check functions refuse anything that would pass that limit.
class Request {
public:
    Request(size_t sizeLimit, uint16_t type, uint16_t flags, uint32_t sequence, uint8_t command, uint8_t version)
        : buffer_(sizeLimit) {
        // This sets nlmsg_len to the bare header. Later puts append at nlmsg_len and advance it,
        // so the call order fixes the layout: netlink header, generic-netlink header, attributes.
        header_ = mnl_nlmsg_put_header(buffer_.data());
        header_->nlmsg_type = type;
        header_->nlmsg_flags = flags;
        header_->nlmsg_seq = sequence;
        auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header_, sizeof(genlmsghdr)));
        genl->cmd = command;
        genl->version = version;
    }

    nlmsghdr* header() { return header_; }
    size_t limit() const { return buffer_.size(); }

    // Cuts the buffer to the nlmsg_len bytes written and gives it away, so the request is used up
    // afterwards; the rvalue qualifier makes callers say so with std::move.
    NetlinkMessage finish() && {
        buffer_.resize(header_->nlmsg_len);
        return std::move(buffer_);
    }

private:
    NetlinkMessage buffer_;
    // Points into buffer_, which therefore keeps its full size until finish: a reallocation in
    // between would leave this dangling.
    nlmsghdr* header_;
};

// Where the next request picks up.
struct Cursor {
    size_t peer = 0;
    size_t allowedIp = 0;      // the first allowed IP of `peer` not sent yet
    bool peerStarted = false;  // `peer` was created by an earlier request: send only its key and allowed IPs

    bool operator==(const Cursor&) const = default;
};

// IpNetwork stores 16 bytes for either family, but the attribute must carry only as many as the
// family has.
size_t addressLength(const IpNetwork& network) {
    assert(network.family == AF_INET || network.family == AF_INET6);
    return network.family == AF_INET ? 4 : 16;
}

// Returns the index of the first allowed IP that did not fit.
size_t putAllowedIps(Request& request, const std::vector<IpNetwork>& allowedIps, size_t from) {
    nlmsghdr* nlh = request.header();
    const size_t limit = request.limit();
    nlattr* list = mnl_attr_nest_start_check(nlh, limit, WGPEER_A_ALLOWEDIPS);
    if (!list) return from;
    size_t next = from;
    for (; next < allowedIps.size(); ++next) {
        const IpNetwork& network = allowedIps[next];
        nlattr* entry = mnl_attr_nest_start_check(nlh, limit, 0);
        if (!entry) break;
        const bool fits =
            mnl_attr_put_u16_check(nlh, limit, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(network.family)) &&
            mnl_attr_put_check(nlh, limit, WGALLOWEDIP_A_IPADDR, addressLength(network), network.address.data()) &&
            mnl_attr_put_u8_check(nlh, limit, WGALLOWEDIP_A_CIDR_MASK, network.prefixLength);
        // Cancelling moves nlmsg_len back to the start of the entry, so no half-written allowed IP
        // is sent and the next request begins with this one.
        if (!fits) {
            mnl_attr_nest_cancel(nlh, entry);
            break;
        }
        mnl_attr_nest_end(nlh, entry);
    }
    // Nothing was added, so the list's own header is taken back too, and the unchanged index tells
    // the caller that no allowed IP went out.
    if (next == from)
        mnl_attr_nest_cancel(nlh, list);
    else
        mnl_attr_nest_end(nlh, list);
    return next;
}

// Puts peers from `at` on until one does not fit, and returns where the next request goes on.
Cursor putPeers(Request& request, const std::vector<PeerChange>& peers, Cursor at) {
    nlmsghdr* nlh = request.header();
    const size_t limit = request.limit();
    nlattr* list = mnl_attr_nest_start_check(nlh, limit, WGDEVICE_A_PEERS);
    assert(list && "the size limit leaves no room for peers");
    // The step builds a fresh Cursor, which resets allowedIp and peerStarted for the next peer. A
    // break skips the step, so the cursor then stays on the unfinished peer.
    for (; at.peer < peers.size(); at = Cursor{at.peer + 1}) {
        const PeerChange& peer = peers[at.peer];
        nlattr* entry = mnl_attr_nest_start_check(nlh, limit, 0);
        if (!entry) break;
        bool fits = mnl_attr_put_check(nlh, limit, WGPEER_A_PUBLIC_KEY, peer.publicKey.size(), peer.publicKey.data());
        // A continuation carries only the key and the remaining allowed IPs; the rest
        // reached the peer with the earlier request.
        const uint32_t flags = (peer.remove ? WGPEER_F_REMOVE_ME : 0) | (peer.replaceAllowedIps ? WGPEER_F_REPLACE_ALLOWEDIPS : 0);
        if (fits && !at.peerStarted && flags != 0) fits = mnl_attr_put_u32_check(nlh, limit, WGPEER_A_FLAGS, flags);
        // An optional without a value is left out of the message, and the kernel then keeps the
        // setting the peer has.
        if (fits && !at.peerStarted && peer.presharedKey)
            fits = mnl_attr_put_check(nlh, limit, WGPEER_A_PRESHARED_KEY, peer.presharedKey->size(),
                                      peer.presharedKey->data());
        if (fits && !at.peerStarted && peer.persistentKeepalive)
            fits = mnl_attr_put_u16_check(nlh, limit, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.persistentKeepalive);
        // The key and the settings go together or not at all: if one lacks room, the whole entry
        // is undone and the cursor stays put, so the next request starts this entry again.
        if (!fits) {
            mnl_attr_nest_cancel(nlh, entry);
            break;
        }
        // From here on the entry is sent even if no allowed IP fits, so a later request must treat
        // the peer as already created.
        at.peerStarted = true;
        if (!peer.remove && at.allowedIp < peer.allowedIps.size())
            at.allowedIp = putAllowedIps(request, peer.allowedIps, at.allowedIp);
        mnl_attr_nest_end(nlh, entry);
        // Allowed IPs left over mean that the message is full. If six of ten fitted, the cursor
        // goes back with allowedIp 6 and peerStarted true, and the next request resumes at the
        // seventh.
        if (!peer.remove && at.allowedIp < peer.allowedIps.size()) break;
    }
    mnl_attr_nest_end(nlh, list);
    return at;
}

// The exact length is required, so that the copy neither reads past a short attribute nor cuts off
// a long one.
bool readKey(const nlattr* attr, Key& key) {
    if (mnl_attr_get_payload_len(attr) != key.size()) return false;
    std::memcpy(key.data(), mnl_attr_get_payload(attr), key.size());
    return true;
}

// Attribute walks with a lambda: libmnl takes a plain function and a data pointer.
template <class Visit>
bool forEachNested(const nlattr* nest, Visit& visit) {
    // A capturing lambda does not convert to a function pointer, so this captureless one receives
    // the visitor's address through data. A false from the visitor becomes MNL_CB_ERROR, which
    // ends the walk and makes the whole result false.
    const auto trampoline = [](const nlattr* attr, void* data) -> int {
        return (*static_cast<Visit*>(data))(attr) ? MNL_CB_OK : MNL_CB_ERROR;
    };
    return mnl_attr_parse_nested(nest, trampoline, &visit) >= 0;
}

bool readAllowedIp(const nlattr* entry, IpNetwork& network) {
    bool hasAddress = false, hasMask = false;
    auto visit = [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGALLOWEDIP_A_FAMILY:
            if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return false;
            network.family = mnl_attr_get_u16(attr);
            return true;
        case WGALLOWEDIP_A_IPADDR: {
            const size_t length = mnl_attr_get_payload_len(attr);
            // Accepting only these two lengths also bounds the copy into the 16-byte array.
            if (length != 4 && length != 16) return false;
            std::memcpy(network.address.data(), mnl_attr_get_payload(attr), length);
            hasAddress = true;
            return true;
        }
        case WGALLOWEDIP_A_CIDR_MASK:
            if (mnl_attr_validate(attr, MNL_TYPE_U8) < 0) return false;
            network.prefixLength = mnl_attr_get_u8(attr);
            hasMask = true;
            return true;
        // Attributes not known here are skipped, so a kernel that sends more of them can still be
        // read.
        default:
            return true;
        }
    };
    if (!forEachNested(entry, visit) || !hasAddress || !hasMask) return false;
    // Checked after the walk, so that the order of the attributes does not matter. A missing or
    // unknown family gives 0 bits and is refused; a prefix of 33 fails for IPv4 but passes for
    // IPv6.
    const unsigned bits = network.family == AF_INET ? 32 : network.family == AF_INET6 ? 128 : 0;
    return bits != 0 && network.prefixLength <= bits;
}

// The endpoint as wg(8) shows it: "address:port", the IPv6 address in brackets.
bool readEndpoint(const nlattr* attr, std::string& endpoint) {
    // The payload length decides which socket address this is, and the family field inside must
    // then agree.
    const size_t length = mnl_attr_get_payload_len(attr);
    char address[INET6_ADDRSTRLEN] = {};
    if (length == sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, mnl_attr_get_payload(attr), sizeof in);
        if (in.sin_family != AF_INET || !::inet_ntop(AF_INET, &in.sin_addr, address, sizeof address)) return false;
        // The port arrives in network byte order: the bytes CA 6C stand for 51820.
        endpoint = std::string(address) + ":" + std::to_string(ntohs(in.sin_port));
        return true;
    }
    if (length == sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, mnl_attr_get_payload(attr), sizeof in6);
        if (in6.sin6_family != AF_INET6 || !::inet_ntop(AF_INET6, &in6.sin6_addr, address, sizeof address)) return false;
        endpoint = "[" + std::string(address) + "]:" + std::to_string(ntohs(in6.sin6_port));
        return true;
    }
    return false;
}

// Collects the entry in a local PeerState and touches the device only once the entry has been read
// in full, so a malformed entry leaves device.peers as it was.
bool readPeer(const nlattr* entry, DeviceState& device) {
    PeerState peer;
    bool hasKey = false, ipsRead = true;
    auto visit = [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGPEER_A_PUBLIC_KEY: hasKey = readKey(attr, peer.publicKey); return hasKey;
        case WGPEER_A_PRESHARED_KEY: return readKey(attr, peer.presharedKey);
        case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
            if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return false;
            peer.persistentKeepalive = mnl_attr_get_u16(attr);
            return true;
        case WGPEER_A_ENDPOINT: return readEndpoint(attr, peer.activity.endpoint);
        case WGPEER_A_LAST_HANDSHAKE_TIME: {
            __kernel_timespec time{};
            if (mnl_attr_get_payload_len(attr) != sizeof time) return false;
            // Copied out instead of cast, because netlink aligns payloads to four bytes while this
            // struct has 64-bit members.
            std::memcpy(&time, mnl_attr_get_payload(attr), sizeof time);
            peer.activity.latestHandshake = time.tv_sec;
            return true;
        }
        case WGPEER_A_RX_BYTES:
            if (mnl_attr_validate(attr, MNL_TYPE_U64) < 0) return false;
            peer.activity.receivedBytes = mnl_attr_get_u64(attr);
            return true;
        case WGPEER_A_TX_BYTES:
            if (mnl_attr_validate(attr, MNL_TYPE_U64) < 0) return false;
            peer.activity.sentBytes = mnl_attr_get_u64(attr);
            return true;
        case WGPEER_A_ALLOWEDIPS: {
            auto each = [&](const nlattr* ip) {
                IpNetwork network;
                if (!readAllowedIp(ip, network)) return false;
                peer.allowedIps.push_back(network);
                return true;
            };
            ipsRead = forEachNested(attr, each);
            return ipsRead;
        }
        default:
            return true;
        }
    };
    if (!forEachNested(entry, visit) || !hasKey || !ipsRead) return false;
    // The dump goes on with the peer it stopped in: same key, the allowed IPs that did not fit.
    if (!device.peers.empty() && device.peers.back().publicKey == peer.publicKey) {
        // Only the allowed IPs are taken from a continuation; the other values of the first part
        // stand. A peer with two networks, followed by an entry with the same key and one more,
        // ends up as one peer with three.
        auto& ips = device.peers.back().allowedIps;
        ips.insert(ips.end(), peer.allowedIps.begin(), peer.allowedIps.end());
        return true;
    }
    device.peers.push_back(std::move(peer));
    return true;
}

std::string errnoText(int errnum) { return std::string(std::strerror(errnum)) + " (errno " + std::to_string(errnum) + ")"; }

// The human-readable reason a kernel with extended acks appends to a refusal.
std::string extendedAckMessage(const nlmsghdr* nlh, const nlmsgerr* err) {
    if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
    // The refused request comes back whole unless the ack was capped to its header.
    size_t offset = sizeof(nlmsgerr);
    // nlmsgerr already includes the request's 16-byte header, so only the rest is added: for a
    // 100-byte request the attributes start at 20 + 84 = 104.
    if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
    offset = MNL_ALIGN(offset);
    std::string message;
    const auto collect = [](const nlattr* attr, void* data) -> int {
        // The NUL check has to come first, since mnl_attr_get_str hands the payload out as a C
        // string.
        if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
            *static_cast<std::string*>(data) = mnl_attr_get_str(attr);
        return MNL_CB_OK;
    };
    if (mnl_nlmsg_get_payload_len(nlh) < offset) return {};
    mnl_attr_parse(nlh, static_cast<unsigned>(offset), collect, &message);
    return message;
}

}  // namespace

size_t netlinkRequestSizeLimit() { return static_cast<size_t>(MNL_SOCKET_BUFFER_SIZE); }

// Generic-netlink family ids are assigned at run time, so the id that the device requests need is
// asked for by name and read with parseFamilyId. The requested acknowledgement is what lets
// readReplies report the exchange as finished.
NetlinkMessage buildGetFamilyRequest(uint32_t sequence, std::string_view familyName) {
    Request request(netlinkRequestSizeLimit(), GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, sequence, CTRL_CMD_GETFAMILY, 1);
    // A string_view need not end in NUL, so a temporary string supplies the terminator for the
    // duration of the call.
    mnl_attr_put_strz(request.header(), CTRL_ATTR_FAMILY_NAME, std::string(familyName).c_str());
    return std::move(request).finish();
}

NetlinkMessage buildGetDeviceRequest(uint16_t familyId, uint32_t sequence, std::string_view interfaceName) {
    // As a dump, the answer may span several messages, and NLMSG_DONE marks its end.
    Request request(netlinkRequestSizeLimit(), familyId, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, sequence,
                    WG_CMD_GET_DEVICE, WG_GENL_VERSION);
    mnl_attr_put_strz(request.header(), WGDEVICE_A_IFNAME, std::string(interfaceName).c_str());
    return std::move(request).finish();
}

std::vector<NetlinkMessage> buildSetDeviceRequests(uint16_t familyId, uint32_t firstSequence,
                                                   std::string_view interfaceName, const DeviceChange& change,
                                                   size_t sizeLimit) {
    // Room for the device attributes of the first request and at least one peer.
    assert(sizeLimit >= 256 && sizeLimit <= 65535);
    // IFNAMSIZ counts the terminating NUL, so a name has at most 15 characters.
    assert(interfaceName.size() < IFNAMSIZ);
    const std::string name(interfaceName);
    std::vector<NetlinkMessage> requests;
    Cursor next;
    // The body runs at least once, so a change without peers still sends its device settings.
    do {
        // Each request has its own number, by which its acknowledgement is matched: three requests
        // from 7 on are 7, 8 and 9.
        const auto sequence = static_cast<uint32_t>(firstSequence + requests.size());
        Request request(sizeLimit, familyId, NLM_F_REQUEST | NLM_F_ACK, sequence, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
        nlmsghdr* nlh = request.header();
        mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
        // Device settings and the flag that clears the old peers go in the first request
        // only: repeated later, the flag would drop the peers sent so far.
        if (requests.empty()) {
            // These puts do not check for room and rely on the 256-byte minimum: headers, longest
            // name, key, port and flags take 92 bytes at most, which leaves 164 for the first
            // peer.
            if (change.privateKey)
                mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, change.privateKey->size(), change.privateKey->data());
            if (change.listenPort) mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, *change.listenPort);
            if (change.replacePeers) mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
        }
        if (next.peer < change.peers.size()) {
            [[maybe_unused]] const Cursor before = next;
            next = putPeers(request, change.peers, next);
            // A cursor that did not move would make the loop build the same request again without
            // end.
            assert(!(next == before) && "the size limit is too small for a single peer");
        }
        requests.push_back(std::move(request).finish());
    } while (next.peer < change.peers.size());
    return requests;
}

Status readDeviceMessage(std::span<const uint8_t> message, DeviceState& device) {
    const Error malformed("malformed wireguard device message");
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
    // The attributes start behind the generic-netlink header, so the payload must hold at least
    // that much before the walk uses it as an offset.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return malformed;
    auto visit = [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGDEVICE_A_PRIVATE_KEY: return readKey(attr, device.privateKey);
        case WGDEVICE_A_LISTEN_PORT:
            if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return false;
            device.listenPort = mnl_attr_get_u16(attr);
            return true;
        case WGDEVICE_A_PEERS: {
            auto each = [&](const nlattr* peer) { return readPeer(peer, device); };
            return forEachNested(attr, each);
        }
        default:
            return true;
        }
    };
    using Visit = decltype(visit);
    const auto trampoline = [](const nlattr* attr, void* data) -> int {
        return (*static_cast<Visit*>(data))(attr) ? MNL_CB_OK : MNL_CB_ERROR;
    };
    // Values are stored as they are read, so after an error the device may be partly filled.
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), trampoline, &visit) < 0) return malformed;
    return Status::success();
}

Status kernelStatus(std::span<const uint8_t> message) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
    assert(nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE);
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(int)) {
        // Old kernels end a dump with an empty NLMSG_DONE.
        if (nlh->nlmsg_type == NLMSG_DONE) return Status::success();
        return Error("truncated netlink error message");
    }
    int code = 0;
    // Both message types begin with an int code, so one read serves acknowledgements, refusals and
    // dump ends.
    std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
    if (code == 0) return Status::success();
    // The kernel sends a negative errno; anything else is garbage that must not overflow.
    const int errnum = code == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -code;
    std::string text = errnoText(errnum);
    // NLMSG_DONE does not carry the refused request, so the offsets used for finding the reason
    // would not fit its payload.
    if (nlh->nlmsg_type == NLMSG_ERROR && mnl_nlmsg_get_payload_len(nlh) >= sizeof(nlmsgerr)) {
        const std::string reason = extendedAckMessage(nlh, static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh)));
        if (!reason.empty()) text += ": " + reason;
    }
    return Error(text, std::make_shared<KernelErrorDetail>(errnum));
}

Result<uint16_t> parseFamilyId(std::span<const uint8_t> message) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return Error("truncated generic netlink family reply");
    uint16_t familyId = 0;
    const auto collect = [](const nlattr* attr, void* data) -> int {
        if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(attr, MNL_TYPE_U16) == 0)
            *static_cast<uint16_t*>(data) = mnl_attr_get_u16(attr);
        return MNL_CB_OK;
    };
    // familyId starts at 0 and is set only from a well-formed attribute, so 0 here means that none
    // was found.
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), collect, &familyId) < 0 || familyId == 0)
        return Error("generic netlink family reply without a family id");
    return familyId;
}

Result<NetlinkExchange> readReplies(std::span<const uint8_t> datagram, uint32_t sequence, const DataHandler& onData) {
    int remaining = static_cast<int>(datagram.size());
    // mnl_nlmsg_ok compares the length as a signed int, so a length of 2^31 or more would
    // pass it; the unsigned check comes first. libmnl walks a message's attributes up to
    // its aligned end, so a last message whose length is not a multiple of four would let
    // it read past the datagram: the kernel never sends one, and such a reply is refused.
    const auto fits = [&remaining](const nlmsghdr* nlh) {
        // The first test makes sure that a whole header is there before nlmsg_len is read. With 18
        // bytes left, a length of 18 passes the second test but rounds up to 20 and fails the
        // third.
        return remaining >= static_cast<int>(sizeof(nlmsghdr)) &&
               nlh->nlmsg_len <= static_cast<uint32_t>(remaining) &&
               MNL_ALIGN(nlh->nlmsg_len) <= static_cast<uint32_t>(remaining) && mnl_nlmsg_ok(nlh, remaining);
    };
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data()); fits(nlh);
         nlh = mnl_nlmsg_next(nlh, &remaining)) {
        // A reply to an earlier request that was given up on.
        if (nlh->nlmsg_seq != sequence) continue;
        const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len);
        switch (nlh->nlmsg_type) {
        case NLMSG_NOOP:
            continue;
        case NLMSG_ERROR:
        case NLMSG_DONE:
            if (Status status = kernelStatus(message); !status) return status.error();
            // Returns at once; messages behind this one in the datagram are not looked at.
            return NetlinkExchange::Finished;
        default:
            // An error from the handler ends the walk and becomes the result, even if more
            // messages follow.
            if (Status status = onData(message); !status) return status.error();
        }
    }
    // mnl_nlmsg_next lowers remaining by each message's aligned length, so a fully walked datagram
    // ends at 0. Any other value means that the loop stopped at bytes which do not form a whole
    // message.
    if (remaining != 0) return Error("malformed netlink reply");
    return NetlinkExchange::Continues;
}

}  // namespace wendal::wireguard
