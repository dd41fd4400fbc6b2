/*
 * Checks the netlink messages that configure and read WireGuard devices, in both directions, using
 * byte buffers alone. Small requests are compared with hand-written bytes; requests split by a
 * size limit are parsed back with libmnl and their peers joined into one list, which must equal
 * the input. For the reply side, helpers build dumps, acknowledgements and errors in memory, and
 * the readers' results are compared with expected values. A DeviceState carries over from one dump
 * message to the next, so messages must be read in the order they were built. Replies are matched
 * to their request by sequence number.
 */
#include "wireguard/netlink_message.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <libmnl/libmnl.h>
#include <linux/time_types.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "wireguard/wgctrl_difference.hpp"

namespace wendal::wireguard {
namespace {

// The expected bytes below are written for the host order of x86 and ARM machines.
static_assert(std::endian::native == std::endian::little);

using Bytes = std::vector<uint8_t>;

// Takes the left side by value so that a chain of literals and filled runs grows one buffer.
// Argument-dependent lookup for a vector searches std, so this operator is found only because its
// users sit in the same namespace; another operator+ declared in a nearer scope would hide it.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The parentheses matter: with braces the vector would hold the two elements count and value
// instead of count copies of value.
Bytes fill(uint8_t value, size_t count) { return Bytes(count, value); }

// A key made of one repeated byte shows in a failing comparison which key ended up in the wrong
// place, so each role in a test gets its own value.
Key keyOf(uint8_t value) {
    Key key;
    key.fill(value);
    return key;
}

// For literals that are known to parse: the result is unwrapped without a check, so text under
// test for being invalid does not belong here.
IpNetwork network(const char* text) { return parseNetwork(text).value(); }

// Pins the complete byte layout. An attribute's length counts its 4-byte header and payload but
// not its own padding, while a nest counts the padding of what it holds. The first peer is 4 + 36
// + 36 + 8 + 32 = 116 bytes, the second 4 + 36 + 8 + 44 = 92, the peer list 4 + 116 + 92 = 212,
// and the message 16 + 4 + 8 + 36 + 8 + 8 + 212 = 292, or 0x0124.
TEST(NetlinkRequestTest, SetDeviceLayout) {
    DeviceConfig config;
    config.privateKey = keyOf(0x11);
    config.listenPort = 51820;
    config.peers.push_back({keyOf(0x22), keyOf(0x33), 25, {network("10.8.0.5/24")}});
    // An absent preshared key leaves its attribute out, whereas a keepalive of 0 is still written.
    // Both cases sit in this peer so that the two are not confused.
    config.peers.push_back({keyOf(0x44), std::nullopt, 0, {network("fd00::/64")}});

    const auto requests = buildSetDeviceRequests(0x1d, 7, "wg0", fullReplacement(config), netlinkRequestSizeLimit());

    // clang-format off
    const Bytes expected = Bytes{
        0x24, 0x01, 0, 0,   0x1d, 0,   0x05, 0,   7, 0, 0, 0,   0, 0, 0, 0,  // nlmsghdr: 292 bytes, family 0x1d, REQUEST|ACK, seq 7
        WG_CMD_SET_DEVICE, WG_GENL_VERSION, 0, 0,                           // genlmsghdr
        8, 0, WGDEVICE_A_IFNAME, 0,   'w', 'g', '0', 0,
        36, 0, WGDEVICE_A_PRIVATE_KEY, 0} + fill(0x11, 32) + Bytes{
        6, 0, WGDEVICE_A_LISTEN_PORT, 0,   0x6c, 0xca, 0, 0,                // 51820 and 2 bytes of padding
        8, 0, WGDEVICE_A_FLAGS, 0,   WGDEVICE_F_REPLACE_PEERS, 0, 0, 0,
        212, 0, WGDEVICE_A_PEERS, 0x80,                                     // NLA_F_NESTED is 0x8000
          116, 0, 0, 0x80,                                                  // first peer
            36, 0, WGPEER_A_PUBLIC_KEY, 0} + fill(0x22, 32) + Bytes{
            36, 0, WGPEER_A_PRESHARED_KEY, 0} + fill(0x33, 32) + Bytes{
            6, 0, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 0,   25, 0, 0, 0,
            32, 0, WGPEER_A_ALLOWEDIPS, 0x80,
              28, 0, 0, 0x80,
                6, 0, WGALLOWEDIP_A_FAMILY, 0,   AF_INET, 0, 0, 0,
                8, 0, WGALLOWEDIP_A_IPADDR, 0,   10, 8, 0, 0,               // masked
                5, 0, WGALLOWEDIP_A_CIDR_MASK, 0,   24, 0, 0, 0,
          92, 0, 0, 0x80,                                                   // second peer: no preshared key
            36, 0, WGPEER_A_PUBLIC_KEY, 0} + fill(0x44, 32) + Bytes{
            6, 0, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 0,   0, 0, 0, 0,  // 0 is sent: it switches keepalive off
            44, 0, WGPEER_A_ALLOWEDIPS, 0x80,
              40, 0, 0, 0x80,
                6, 0, WGALLOWEDIP_A_FAMILY, 0,   AF_INET6, 0, 0, 0,
                20, 0, WGALLOWEDIP_A_IPADDR, 0,   0xfd, 0} + fill(0, 14) + Bytes{
                5, 0, WGALLOWEDIP_A_CIDR_MASK, 0,   64, 0, 0, 0,
    };
    // clang-format on
    ASSERT_EQ(requests.size(), 1u);
    // Comparing whole buffers also covers padding bytes and attribute order, so a harmless
    // reordering in the builder fails here and needs new expected bytes.
    EXPECT_EQ(requests[0], expected);
}

// A change without peers must leave out both the peer list and the device flags, not send them
// empty or as 0. What remains is 16 + 4 + 8 + 36 + 8 = 72 bytes.
TEST(NetlinkRequestTest, WithoutPeersOrReplaceFlag) {
    DeviceChange change;
    change.privateKey = keyOf(0x11);
    change.listenPort = 1;

    const auto requests = buildSetDeviceRequests(0x1d, 1, "wg0", change, netlinkRequestSizeLimit());

    // clang-format off
    const Bytes expected = Bytes{
        72, 0, 0, 0,   0x1d, 0,   0x05, 0,   1, 0, 0, 0,   0, 0, 0, 0,
        WG_CMD_SET_DEVICE, WG_GENL_VERSION, 0, 0,
        8, 0, WGDEVICE_A_IFNAME, 0,   'w', 'g', '0', 0,
        36, 0, WGDEVICE_A_PRIVATE_KEY, 0} + fill(0x11, 32) + Bytes{
        6, 0, WGDEVICE_A_LISTEN_PORT, 0,   1, 0, 0, 0,
    };
    // clang-format on
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected);
}

// Names are sent with their terminating zero, which counts towards the attribute length:
// "wireguard" gives 4 + 9 + 1 = 14, padded to 16, for a message of 36 bytes; "wg-lab" gives 4 + 6
// + 1 = 11, padded to 12, for one of 32.
TEST(NetlinkRequestTest, LookupLayouts) {
    // clang-format off
    const Bytes family = {
        36, 0, 0, 0,   GENL_ID_CTRL, 0,   0x05, 0,   3, 0, 0, 0,   0, 0, 0, 0,
        CTRL_CMD_GETFAMILY, 1, 0, 0,
        14, 0, CTRL_ATTR_FAMILY_NAME, 0,   'w', 'i', 'r', 'e', 'g', 'u', 'a', 'r', 'd', 0, 0, 0,
    };
    // The second flags byte, 0x03, is the high half of 0x0305: NLM_F_DUMP is 0x300, on top of
    // REQUEST (1) and ACK (4).
    const Bytes device = {
        32, 0, 0, 0,   0x1d, 0,   0x05, 0x03,   4, 0, 0, 0,   0, 0, 0, 0,     // REQUEST|ACK|DUMP
        WG_CMD_GET_DEVICE, WG_GENL_VERSION, 0, 0,
        11, 0, WGDEVICE_A_IFNAME, 0,   'w', 'g', '-', 'l', 'a', 'b', 0, 0,
    };
    // clang-format on
    EXPECT_EQ(buildGetFamilyRequest(3, "wireguard"), family);
    EXPECT_EQ(buildGetDeviceRequest(0x1d, 4, "wg-lab"), device);
}

TEST(NetlinkRequestTest, ChangeLayout) {
    // Neither key nor port: only the peers that differ, each with what differs.
    DeviceChange change;
    // The three entries cover different kinds of change. In the second, persistentKeepalive is set
    // to 0 and must be written, while the third leaves it unset and must have no such attribute.
    // Their sizes are 48, 84 and 80 bytes, which with the list's header make 216.
    change.peers = {
        {.publicKey = keyOf(0x22), .remove = true},
        {.publicKey = keyOf(0x33), .presharedKey = Key{}, .persistentKeepalive = 0},
        {.publicKey = keyOf(0x44), .replaceAllowedIps = true, .allowedIps = {network("10.8.0.4/32")}},
    };
    const auto requests = buildSetDeviceRequests(0x1d, 9, "wg0", change, netlinkRequestSizeLimit());

    // clang-format off
    const Bytes expected = Bytes{
        0xf4, 0, 0, 0,   0x1d, 0,   0x05, 0,   9, 0, 0, 0,   0, 0, 0, 0,   // 244 bytes
        WG_CMD_SET_DEVICE, WG_GENL_VERSION, 0, 0,
        8, 0, WGDEVICE_A_IFNAME, 0,   'w', 'g', '0', 0,
        216, 0, WGDEVICE_A_PEERS, 0x80,
          48, 0, 0, 0x80,                                                   // removed: key and flag only
            36, 0, WGPEER_A_PUBLIC_KEY, 0} + fill(0x22, 32) + Bytes{
            8, 0, WGPEER_A_FLAGS, 0,   WGPEER_F_REMOVE_ME, 0, 0, 0,
          84, 0, 0, 0x80,                                                   // preshared key cleared, keepalive off
            36, 0, WGPEER_A_PUBLIC_KEY, 0} + fill(0x33, 32) + Bytes{
            36, 0, WGPEER_A_PRESHARED_KEY, 0} + fill(0, 32) + Bytes{
            6, 0, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 0,   0, 0, 0, 0,
          80, 0, 0, 0x80,                                                   // allowed IPs replaced
            36, 0, WGPEER_A_PUBLIC_KEY, 0} + fill(0x44, 32) + Bytes{
            8, 0, WGPEER_A_FLAGS, 0,   WGPEER_F_REPLACE_ALLOWEDIPS, 0, 0, 0,
            32, 0, WGPEER_A_ALLOWEDIPS, 0x80,
              28, 0, 0, 0x80,
                6, 0, WGALLOWEDIP_A_FAMILY, 0,   AF_INET, 0, 0, 0,
                8, 0, WGALLOWEDIP_A_IPADDR, 0,   10, 8, 0, 4,
                5, 0, WGALLOWEDIP_A_CIDR_MASK, 0,   32, 0, 0, 0,
    };
    // clang-format on
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected);
}

// ---- Splitting: the requests are read back with libmnl and put together again. ----

template <class Visit>
void forEachAttribute(const nlattr* nest, Visit visit) {
    // libmnl takes a plain function pointer and a void pointer. A lambda without captures converts
    // to the former, and the visitor, which does have captures, travels through the latter.
    const auto trampoline = [](const nlattr* attr, void* data) -> int {
        (*static_cast<Visit*>(data))(attr);
        // libmnl stops at a callback value of MNL_CB_STOP or below, so this has to be returned for
        // the walk to reach the remaining attributes.
        return MNL_CB_OK;
    };
    // ASSERT macros need a function returning void, which is why this helper returns nothing. A
    // failure leaves only this helper; the caller carries on with whatever the visitor has
    // gathered so far.
    ASSERT_GE(mnl_attr_parse_nested(nest, trampoline, &visit), 0);
}

// Looks at the raw type field because mnl_attr_get_type masks the flag bits away, which would hide
// a missing NLA_F_NESTED.
bool nested(const nlattr* attr) { return (attr->nla_type & NLA_F_NESTED) != 0; }

// Uses EXPECT since a function that returns a value cannot hold an ASSERT. The length check is
// what catches a truncated or oversized key in a request.
Key keyAttribute(const nlattr* attr) {
    Key key{};
    EXPECT_EQ(mnl_attr_get_payload_len(attr), key.size());
    std::memcpy(key.data(), mnl_attr_get_payload(attr), key.size());
    return key;
}

// Rebuilds one network from its three attributes in whatever order they come. The local variable
// hides the helper function of the same name, so that helper cannot be called in here.
IpNetwork allowedIpAttribute(const nlattr* entry) {
    EXPECT_TRUE(nested(entry));
    IpNetwork network;
    forEachAttribute(entry, [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGALLOWEDIP_A_FAMILY: network.family = mnl_attr_get_u16(attr); break;
        case WGALLOWEDIP_A_IPADDR:
            // Copies as many bytes as the attribute carries, 4 for IPv4 and 16 for IPv6, so this
            // case does not depend on the family having been read before.
            std::memcpy(network.address.data(), mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
            break;
        case WGALLOWEDIP_A_CIDR_MASK: network.prefixLength = mnl_attr_get_u8(attr); break;
        default: ADD_FAILURE() << "unexpected allowed-IP attribute " << mnl_attr_get_type(attr);
        }
    });
    return network;
}

// One peer entry as it appears in one request.
struct PeerEntry {
    Key publicKey{};
    // Optional, so that an attribute left out differs from one sent with a zero value.
    // Continuation checks need the former, the keepalive checks need both.
    std::optional<Key> presharedKey;
    std::optional<uint16_t> keepalive;
    std::vector<IpNetwork> allowedIps;
    // Stays 0 when the attribute is absent, so here an absent attribute and one holding 0 look the
    // same, unlike the device flags in ParsedRequest.
    uint32_t flags = 0;
};

// Any attribute outside the five handled is reported as a failure, so a new peer attribute in the
// builder needs a case here as well.
PeerEntry peerAttribute(const nlattr* entry) {
    EXPECT_TRUE(nested(entry));
    PeerEntry peer;
    forEachAttribute(entry, [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGPEER_A_PUBLIC_KEY: peer.publicKey = keyAttribute(attr); break;
        case WGPEER_A_PRESHARED_KEY: peer.presharedKey = keyAttribute(attr); break;
        case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: peer.keepalive = mnl_attr_get_u16(attr); break;
        case WGPEER_A_FLAGS: peer.flags = mnl_attr_get_u32(attr); break;
        case WGPEER_A_ALLOWEDIPS:
            EXPECT_TRUE(nested(attr));
            forEachAttribute(attr, [&](const nlattr* ip) { peer.allowedIps.push_back(allowedIpAttribute(ip)); });
            break;
        default: ADD_FAILURE() << "unexpected peer attribute " << mnl_attr_get_type(attr);
        }
    });
    return peer;
}

// Keeps only whether the private key and port were present. Their bytes are compared by the layout
// tests; the splitting tests need to know which request carries them.
struct ParsedRequest {
    std::string interfaceName;
    bool hasPrivateKey = false;
    bool hasListenPort = false;
    std::optional<uint32_t> flags;
    std::vector<PeerEntry> peers;
};

// Checks the headers of one request, then collects its attributes. The checks are EXPECTs, as the
// function returns a value, so a bad header is reported but parsing goes on. The caller passes the
// sequence number it expects, which lets it verify that split requests are numbered one after
// another.
ParsedRequest parseRequest(const NetlinkMessage& message, uint16_t familyId, uint32_t sequence) {
    ParsedRequest parsed;
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
    int length = static_cast<int>(message.size());
    EXPECT_TRUE(mnl_nlmsg_ok(nlh, length));
    // Each request must be a buffer of its own that ends exactly where its header says, with no
    // spare bytes behind it.
    EXPECT_EQ(nlh->nlmsg_len, message.size());
    EXPECT_EQ(nlh->nlmsg_type, familyId);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(nlh->nlmsg_seq, sequence);
    const auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(genl->cmd, WG_CMD_SET_DEVICE);

    // A named visitor with its own trampoline, because forEachAttribute walks the inside of a
    // nest, while top-level attributes are found through the message header and the offset of the
    // generic netlink header.
    auto visit = [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case WGDEVICE_A_IFNAME: parsed.interfaceName = mnl_attr_get_str(attr); break;
        case WGDEVICE_A_PRIVATE_KEY: parsed.hasPrivateKey = true; break;
        case WGDEVICE_A_LISTEN_PORT: parsed.hasListenPort = true; break;
        case WGDEVICE_A_FLAGS: parsed.flags = mnl_attr_get_u32(attr); break;
        case WGDEVICE_A_PEERS:
            EXPECT_TRUE(nested(attr));
            forEachAttribute(attr, [&](const nlattr* peer) { parsed.peers.push_back(peerAttribute(peer)); });
            break;
        default: ADD_FAILURE() << "unexpected device attribute " << mnl_attr_get_type(attr);
        }
    };
    using Visit = decltype(visit);
    const auto trampoline = [](const nlattr* attr, void* data) -> int {
        (*static_cast<Visit*>(data))(attr);
        return MNL_CB_OK;
    };
    EXPECT_GE(mnl_attr_parse(nlh, sizeof(genlmsghdr), trampoline, &visit), 0);
    return parsed;
}

// Overwrites the first four bytes with the number, so every number gives a different key: 258
// becomes 02 01 00 00 followed by the salt. The salt keeps public and preshared keys of the same
// peer apart.
Key numberedKey(uint32_t number, uint8_t salt) {
    Key key = keyOf(salt);
    std::memcpy(key.data(), &number, sizeof number);
    return key;
}

// 10,000 ordinary peers, and one in the middle with more allowed IPs than fit one request.
DeviceConfig largeConfig() {
    DeviceConfig config;
    config.privateKey = keyOf(0x11);
    config.listenPort = 51820;
    for (uint32_t i = 0; i < 10000; ++i) {
        PeerConfig peer;
        peer.publicKey = numberedKey(i, 0x22);
        if (i % 2 == 0) peer.presharedKey = numberedKey(i, 0x33);
        // Cycles through 0 to 99, so a zero keepalive occurs often and must still arrive as an
        // attribute.
        peer.persistentKeepalive = static_cast<uint16_t>(i % 100);
        peer.allowedIps.push_back(network(("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1/32").c_str()));
        if (i % 3 == 0) peer.allowedIps.push_back(network("fd00::/64"));
        config.peers.push_back(std::move(peer));
        if (i == 5000) {
            PeerConfig big;
            big.publicKey = keyOf(0x55);
            big.persistentKeepalive = 25;
            // Each IPv6 entry takes 4 + 8 + 20 + 8 = 40 bytes, so this list alone needs 40,000.
            // The decimal digits of n are read as one hexadecimal group, which still gives 1000
            // different addresses.
            for (uint32_t n = 0; n < 1000; ++n)
                big.allowedIps.push_back(network(("fd01::" + std::to_string(n) + "/128").c_str()));
            config.peers.push_back(std::move(big));
        }
    }
    return config;
}

TEST(NetlinkRequestTest, LargeConfigurationIsSplitAndComplete) {
    const DeviceConfig config = largeConfig();
    // The default limit, a small one and a larger one place the cuts differently: 512 bytes hold
    // only a few peers, while 8192 hold many but still not the long list.
    for (size_t limit : {netlinkRequestSizeLimit(), size_t{512}, size_t{8192}}) {
        SCOPED_TRACE("size limit " + std::to_string(limit));
        const auto requests = buildSetDeviceRequests(0x1d, 100, "wg0", fullReplacement(config), limit);
        ASSERT_GT(requests.size(), 1u);

        // Put the peers together again: an entry with the public key of the entry just before
        // it continues that peer, and only at the start of a request.
        std::vector<PeerEntry> peers;
        size_t continuations = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            ASSERT_LE(requests[i].size(), limit);
            // Sequence numbers start at the one given and rise by one per request, so each
            // acknowledgement can be told apart.
            const ParsedRequest request = parseRequest(requests[i], 0x1d, static_cast<uint32_t>(100 + i));
            EXPECT_EQ(request.interfaceName, "wg0");
            // Settings of the device itself belong to the first request alone. The replace flag
            // above all: repeated later, it would make the kernel drop the peers added by the
            // requests before.
            EXPECT_EQ(request.hasPrivateKey, i == 0);
            EXPECT_EQ(request.hasListenPort, i == 0);
            EXPECT_EQ(request.flags, i == 0 ? std::optional<uint32_t>(WGDEVICE_F_REPLACE_PEERS) : std::nullopt);
            ASSERT_FALSE(request.peers.empty());
            for (size_t n = 0; n < request.peers.size(); ++n) {
                const PeerEntry& entry = request.peers[n];
                // A repeated key anywhere but at the start of a request is not merged. It is
                // appended as a separate peer and then fails the size comparison below.
                if (n == 0 && !peers.empty() && peers.back().publicKey == entry.publicKey) {
                    // A continuation adds only allowed IPs; the keepalive and preshared key were
                    // already sent with the first part.
                    EXPECT_EQ(entry.keepalive, std::nullopt);
                    EXPECT_EQ(entry.presharedKey, std::nullopt);
                    peers.back().allowedIps.insert(peers.back().allowedIps.end(), entry.allowedIps.begin(),
                                                   entry.allowedIps.end());
                    ++continuations;
                    continue;
                }
                peers.push_back(entry);
            }
        }
        // Makes sure the reassembly path was really taken, as without any split peer the checks on
        // continuations would pass without testing a thing.
        EXPECT_GE(continuations, 1u);

        // Fatal, because the loop after it indexes both lists with the same position.
        ASSERT_EQ(peers.size(), config.peers.size());
        for (size_t i = 0; i < peers.size(); ++i) {
            const PeerConfig& sent = config.peers[i];
            ASSERT_EQ(peers[i].publicKey, sent.publicKey) << "peer " << i;
            EXPECT_EQ(peers[i].presharedKey, sent.presharedKey) << "peer " << i;
            // Compares an optional with a plain number, so a missing attribute is unequal even to
            // 0.
            EXPECT_EQ(peers[i].keepalive, sent.persistentKeepalive) << "peer " << i;
            EXPECT_EQ(peers[i].allowedIps, sent.allowedIps) << "peer " << i;
        }
    }
}

TEST(NetlinkRequestTest, SplitChangeKeepsFlagsOnTheFirstPart) {
    // A peer whose allowed IPs are replaced, with more of them than fit one request: the
    // continuation must not carry the replace flag again, or it would drop the first part.
    DeviceChange change;
    // A removal on each side of the large peer shows that splitting neither disturbs the entry
    // before it nor loses the one after it.
    change.peers.push_back({.publicKey = keyOf(0x21), .remove = true});
    PeerChange big{.publicKey = keyOf(0x55), .persistentKeepalive = 25, .replaceAllowedIps = true};
    for (uint32_t n = 0; n < 1000; ++n) big.allowedIps.push_back(network(("fd01::" + std::to_string(n) + "/128").c_str()));
    change.peers.push_back(big);
    change.peers.push_back({.publicKey = keyOf(0x66), .remove = true});

    const auto requests = buildSetDeviceRequests(0x1d, 1, "wg0", change, netlinkRequestSizeLimit());
    ASSERT_GT(requests.size(), 1u);
    std::vector<PeerEntry> entries;
    for (size_t i = 0; i < requests.size(); ++i) {
        ASSERT_LE(requests[i].size(), netlinkRequestSizeLimit());
        const ParsedRequest request = parseRequest(requests[i], 0x1d, static_cast<uint32_t>(1 + i));
        // The device flags are an optional, so this fails if the attribute is present at all, even
        // with the value 0.
        EXPECT_FALSE(request.hasPrivateKey || request.hasListenPort || request.flags);
        entries.insert(entries.end(), request.peers.begin(), request.peers.end());
    }
    // The large peer has one part in every request, and the two removals add one entry each: three
    // requests would give five entries. This also requires the first removal to share a request
    // with the first part, and the last removal with the last part.
    ASSERT_EQ(entries.size(), requests.size() + 2);
    EXPECT_EQ(entries.front().flags, uint32_t{WGPEER_F_REMOVE_ME});
    EXPECT_TRUE(entries.front().allowedIps.empty());
    EXPECT_EQ(entries.back().flags, uint32_t{WGPEER_F_REMOVE_ME});
    std::vector<IpNetwork> sent;
    // Skips the removals at both ends and visits just the parts of the large peer. Joined in
    // order, their networks must equal the original list, with no gap or duplicate at a cut.
    for (size_t i = 1; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].publicKey, keyOf(0x55));
        EXPECT_EQ(entries[i].flags, i == 1 ? uint32_t{WGPEER_F_REPLACE_ALLOWEDIPS} : 0u) << "part " << i;
        EXPECT_EQ(entries[i].keepalive, i == 1 ? std::optional<uint16_t>(25) : std::nullopt) << "part " << i;
        sent.insert(sent.end(), entries[i].allowedIps.begin(), entries[i].allowedIps.end());
    }
    EXPECT_EQ(sent, big.allowedIps);
}

// ---- Device dumps ----

// One message of a WG_CMD_GET_DEVICE dump, written the way the kernel writes it.
class DumpMessage {
public:
    // Opens the peer list at the end and leaves it open for peer(). Without the device attributes
    // the message looks like a later part of a dump, and the peer list is then its first
    // attribute, which the malformed-message test relies on. The buffer size is given in
    // parentheses to get that many zero bytes.
    explicit DumpMessage(bool withDevice) : buffer_(MNL_SOCKET_BUFFER_SIZE) {
        nlh_ = mnl_nlmsg_put_header(buffer_.data());
        nlh_->nlmsg_type = 0x1d;
        nlh_->nlmsg_flags = NLM_F_MULTI;
        nlh_->nlmsg_seq = 5;
        auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
        genl->cmd = WG_CMD_GET_DEVICE;
        genl->version = WG_GENL_VERSION;
        if (withDevice) {
            mnl_attr_put_u32(nlh_, WGDEVICE_A_IFINDEX, 7);
            mnl_attr_put_strz(nlh_, WGDEVICE_A_IFNAME, "wg0");
            mnl_attr_put(nlh_, WGDEVICE_A_PRIVATE_KEY, 32, keyOf(0x48).data());
            mnl_attr_put(nlh_, WGDEVICE_A_PUBLIC_KEY, 32, keyOf(0x49).data());
            mnl_attr_put_u16(nlh_, WGDEVICE_A_LISTEN_PORT, 51820);
            mnl_attr_put_u32(nlh_, WGDEVICE_A_FWMARK, 0);
        }
        peers_ = mnl_attr_nest_start(nlh_, WGDEVICE_A_PEERS);
    }

    // A continuation has only the key and allowed IPs, as the kernel sends it.
    DumpMessage& peer(const Key& key, std::vector<const char*> ips, bool continuation = false, uint16_t keepalive = 0,
                      const Key& psk = Key{}, const std::function<void(nlmsghdr*)>& more = {}) {
        nlattr* entry = mnl_attr_nest_start(nlh_, 0);
        mnl_attr_put(nlh_, WGPEER_A_PUBLIC_KEY, 32, key.data());
        if (more) more(nlh_);
        if (!continuation) {
            mnl_attr_put(nlh_, WGPEER_A_PRESHARED_KEY, 32, psk.data());
            mnl_attr_put_u16(nlh_, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, keepalive);
            mnl_attr_put_u64(nlh_, WGPEER_A_RX_BYTES, 1234);
            mnl_attr_put_u32(nlh_, WGPEER_A_PROTOCOL_VERSION, 1);
        }
        nlattr* list = mnl_attr_nest_start(nlh_, WGPEER_A_ALLOWEDIPS);
        for (const char* text : ips) {
            const IpNetwork ip = network(text);
            nlattr* item = mnl_attr_nest_start(nlh_, 0);
            mnl_attr_put_u16(nlh_, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(ip.family));
            mnl_attr_put(nlh_, WGALLOWEDIP_A_IPADDR, ip.family == AF_INET ? 4 : 16, ip.address.data());
            mnl_attr_put_u8(nlh_, WGALLOWEDIP_A_CIDR_MASK, ip.prefixLength);
            mnl_attr_nest_end(nlh_, item);
        }
        mnl_attr_nest_end(nlh_, list);
        mnl_attr_nest_end(nlh_, entry);
        return *this;
    }

    // Closing the nest writes the peer list's length, measured up to the current end of the
    // message, so all peers have to be added before. The copy holds only the used part of the
    // buffer and outlives this object.
    Bytes bytes() {
        mnl_attr_nest_end(nlh_, peers_);
        return Bytes(buffer_.begin(), buffer_.begin() + nlh_->nlmsg_len);
    }

private:
    // The two pointers below point into this buffer, so it must not be resized, and a copy of the
    // object would still write to the first one's bytes.
    Bytes buffer_;
    nlmsghdr* nlh_;
    nlattr* peers_;
};

TEST(NetlinkReplyTest, DeviceDumpReadsBack) {
    DeviceState device;
    // Two messages go into the same DeviceState. The second has no device attributes, so the key
    // and port from the first must survive it.
    ASSERT_TRUE(readDeviceMessage(DumpMessage(true)
                                      .peer(keyOf(0x01), {"10.8.0.2/32"}, false, 25, keyOf(0x0f))
                                      .peer(keyOf(0x02), {"10.8.0.3/32", "fd00::3/128"})
                                      .bytes(),
                                  device)
                    .ok());
    // The next message goes on with the peer the first one stopped in.
    ASSERT_TRUE(readDeviceMessage(DumpMessage(false)
                                      .peer(keyOf(0x02), {"10.9.0.0/16"}, true)
                                      .peer(keyOf(0x03), {})
                                      .bytes(),
                                  device)
                    .ok());
    // Three peers are expected from four entries: the entries for 0x02 merge, with the later
    // network appended after the earlier two and the preshared key and keepalive unchanged.
    const DeviceState expected{keyOf(0x48), 51820,
                               {{keyOf(0x01), keyOf(0x0f), 25, {network("10.8.0.2/32")}},
                                {keyOf(0x02), Key{}, 0, {network("10.8.0.3/32"), network("fd00::3/128"), network("10.9.0.0/16")}},
                                {keyOf(0x03), Key{}, 0, {}}}};
    EXPECT_TRUE(device == expected);
}

TEST(NetlinkReplyTest, PeersActivityReadsBack) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(51820);
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4500);
    inet_pton(AF_INET6, "fd00::9", &v6.sin6_addr);
    // The nanoseconds are set to 5 to show that only the whole seconds are reported.
    const __kernel_timespec handshake{1765900000, 5};
    // Returns a callback that holds the endpoint's address, not its bytes. They are read when
    // peer() runs, so the sockaddr must still exist then, and later edits to it take effect.
    auto active = [&](const void* endpoint, size_t size) {
        return [=](nlmsghdr* nlh) {
            mnl_attr_put(nlh, WGPEER_A_ENDPOINT, size, endpoint);
            mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof handshake, &handshake);
            // The largest 64-bit value, which would come back changed if the counter passed
            // through a signed or narrower type.
            mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, 18446744073709551615u);
        };
    };
    DeviceState device;
    ASSERT_TRUE(readDeviceMessage(DumpMessage(true)
                                      .peer(keyOf(0x01), {"10.8.0.2/32"}, false, 0, Key{}, active(&v4, sizeof v4))
                                      .peer(keyOf(0x02), {"10.8.0.3/32"}, false, 0, Key{}, active(&v6, sizeof v6))
                                      .peer(keyOf(0x03), {})
                                      .bytes(),
                                  device)
                    .ok());
    ASSERT_EQ(device.peers.size(), 3u);
    // The helper puts 1234 received bytes into every peer.
    EXPECT_EQ(device.peers[0].activity, (PeerActivity{"192.0.2.1:51820", 1765900000, 1234, 18446744073709551615u}));
    // An IPv6 address is put in brackets to keep its colons apart from the port. The ports were
    // stored in network order and must be converted back.
    EXPECT_EQ(device.peers[1].activity, (PeerActivity{"[fd00::9]:4500", 1765900000, 1234, 18446744073709551615u}));
    // A peer without endpoint, handshake or sent-bytes attributes gets an empty text and zeros,
    // and is not an error.
    EXPECT_EQ(device.peers[2].activity, (PeerActivity{"", 0, 1234, 0}));

    // An endpoint of neither family's size, or of the wrong family for its size.
    v4.sin_family = AF_INET6;
    // The second pair has the full size of an IPv4 address but is labelled AF_INET6, so checking
    // the size alone would accept it.
    for (const auto& [endpoint, size] : {std::pair<const void*, size_t>{&v4, 8}, {&v4, sizeof v4}}) {
        DeviceState bad;
        EXPECT_FALSE(readDeviceMessage(DumpMessage(false).peer(keyOf(0x01), {}, false, 0, Key{}, active(endpoint, size)).bytes(), bad).ok());
    }
}

TEST(NetlinkReplyTest, MalformedDeviceDumps) {
    // A key of the wrong length, an allowed IP without its mask, a mask too long.
    Bytes shortKey = DumpMessage(false).peer(keyOf(0x01), {"10.8.0.2/32"}).bytes();
    auto* nlh = reinterpret_cast<nlmsghdr*>(shortKey.data());
    // Goes down from the message to the peer list, the first entry and its first attribute. This
    // works because the message has no device attributes and peer() writes the public key first;
    // the assertion below guards that.
    auto* peers = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr)));
    auto* entry = static_cast<nlattr*>(mnl_attr_get_payload(peers));
    auto* key = static_cast<nlattr*>(mnl_attr_get_payload(entry));
    ASSERT_EQ(mnl_attr_get_type(key), WGPEER_A_PUBLIC_KEY);
    // One byte short, 35 in all. Attribute lengths are rounded up to 36 when stepping on, so the
    // following attributes are still found and only the key's own length is wrong.
    key->nla_len = 4 + 31;

    Bytes longMask = DumpMessage(false).peer(keyOf(0x01), {"10.8.0.2/32"}).bytes();
    // The whole attribute is searched for, header included, since a lone 32 could match elsewhere.
    // Its last byte is then raised to 33, one more than an IPv4 address has bits.
    const uint8_t mask[] = {5, 0, WGALLOWEDIP_A_CIDR_MASK, 0, 32};
    auto at = std::search(longMask.begin(), longMask.end(), std::begin(mask), std::end(mask));
    ASSERT_NE(at, longMask.end());
    at[4] = 33;

    // No room for the generic netlink header.
    const Bytes headerOnly = {16, 0, 0, 0, 0x1d, 0, 0x02, 0, 5, 0, 0, 0, 0, 0, 0, 0};

    for (const Bytes& message : {shortKey, longMask, headerOnly}) {
        DeviceState device;
        Status read = readDeviceMessage(message, device);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, "malformed wireguard device message");
    }
}

// ---- Replies ----

Bytes replyMessage(uint16_t type, uint16_t flags, uint32_t sequence, const Bytes& payload) {
    Bytes message(MNL_ALIGN(sizeof(nlmsghdr) + payload.size()));
    auto* nlh = mnl_nlmsg_put_header(message.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = sequence;
    auto* body = mnl_nlmsg_put_extra_header(nlh, payload.size());
    // An empty vector may have a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
    return message;
}

// The error is a negative errno, or 0 for an acknowledgement. The echoed request is cut to its
// header, as NLM_F_CAPPED announces, so the trailer with extended attributes starts directly
// behind it, at byte 20 of the payload.
Bytes errorPayload(int error, const Bytes& trailer = {}) {
    nlmsgerr err{};
    err.error = error;
    err.msg.nlmsg_len = sizeof(nlmsghdr);
    const auto* raw = reinterpret_cast<const uint8_t*>(&err);
    return Bytes(raw, raw + sizeof err) + trailer;
}

TEST(NetlinkReplyTest, KernelStatus) {
    // The length 13 is 4 for the header, 8 for the text and 1 for the terminating zero; the last
    // three zeros are padding.
    const Bytes extendedAck = Bytes{13, 0, NLMSGERR_ATTR_MSG, 0, 'b', 'a', 'd', ' ', 'p', 'e', 'e', 'r', 0, 0, 0, 0};
    const struct {
        const char* what;
        Bytes message;
        int errnum;  // 0: success
        std::string text;
    } cases[] = {
        {"acknowledgement", replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 1, errorPayload(0)), 0, ""},
        {"refusal", replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 1, errorPayload(-ENODEV)), ENODEV,
         "No such device (errno 19)"},
        {"refusal with reason", replyMessage(NLMSG_ERROR, NLM_F_CAPPED | NLM_F_ACK_TLVS, 1, errorPayload(-EINVAL, extendedAck)),
         EINVAL, "Invalid argument (errno 22): bad peer"},
        {"dump done", replyMessage(NLMSG_DONE, NLM_F_MULTI, 1, {0, 0, 0, 0}), 0, ""},
        {"dump done, old kernel", replyMessage(NLMSG_DONE, NLM_F_MULTI, 1, {}), 0, ""},
        {"dump failed", replyMessage(NLMSG_DONE, NLM_F_MULTI, 1, {0xff, 0xff, 0xff, 0xff}), EPERM,
         "Operation not permitted (errno 1)"},
        // Not a negative errno: must neither overflow nor pass for success.
        {"garbage code", replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 1, errorPayload(INT_MIN)), INT_MAX,
         "Unknown error 2147483647 (errno 2147483647)"},
    };
    for (const auto& c : cases) {
        Status status = kernelStatus(c.message);
        ASSERT_EQ(status.ok(), c.errnum == 0) << c.what;
        // A success has no error to look at, and the assertion before has already matched it
        // against the expected outcome.
        if (status) continue;
        EXPECT_EQ(status.error().message, c.text) << c.what;
        ASSERT_NE(status.error().as<KernelErrorDetail>(), nullptr) << c.what;
        EXPECT_EQ(status.error().as<KernelErrorDetail>()->errnum, c.errnum) << c.what;
    }
}

// The buffer is cut to the length libmnl counted, 52 bytes with the id. The version comes last, so
// shortening the message damages that attribute and not the id.
Bytes familyReply(uint32_t sequence, bool withId) {
    Bytes message(256);
    auto* nlh = mnl_nlmsg_put_header(message.data());
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_seq = sequence;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_NEWFAMILY;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "wireguard");
    if (withId) mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, 0x1d);
    mnl_attr_put_u32(nlh, CTRL_ATTR_VERSION, 1);
    message.resize(nlh->nlmsg_len);
    return message;
}

TEST(NetlinkReplyTest, FamilyId) {
    EXPECT_EQ(parseFamilyId(familyReply(1, true)).value(), 0x1d);
    // A reply without the id must be an error, not a family id of 0.
    EXPECT_FALSE(parseFamilyId(familyReply(1, false)).ok());
}

// The message cut two bytes short, its length saying so: its last attribute then reaches
// past the datagram once the length is rounded up to four.
Bytes unalignedEnd(const Bytes& message) {
    // For the 52-byte family reply this leaves 50 bytes, while its last attribute starts at 44 and
    // claims 8, up to 52.
    Bytes cut(message.begin(), message.end() - 2);
    auto* nlh = reinterpret_cast<nlmsghdr*>(cut.data());
    nlh->nlmsg_len = static_cast<uint32_t>(cut.size());
    return cut;
}

// Follows one exchange with sequence number 5. Data alone leaves it open, an acknowledgement
// finishes it, and a refusal ends it with an error before the data behind it is handed over. An
// answer to number 4 is skipped even though it reports an error, as it belongs to an earlier
// request.
TEST(NetlinkReplyTest, ReadRepliesFollowsTheExchange) {
    const Bytes data = familyReply(5, true);
    const Bytes ack = replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 5, errorPayload(0));
    const Bytes refusal = replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 5, errorPayload(-ENODEV));
    const Bytes stale = replyMessage(NLMSG_ERROR, NLM_F_CAPPED, 4, errorPayload(-EINVAL));
    const struct {
        const char* what;
        Bytes datagram;
        std::optional<NetlinkExchange> outcome;  // nullopt: an error
        int dataMessages;
    } cases[] = {
        {"data, then more to come", data + data, NetlinkExchange::Continues, 2},
        {"data and acknowledgement", data + ack, NetlinkExchange::Finished, 1},
        {"answer to an older request skipped", stale + ack, NetlinkExchange::Finished, 0},
        {"refusal", refusal + data, std::nullopt, 0},
        {"cut off", Bytes(data.begin(), data.end() - 4), std::nullopt, 0},
        // libmnl would read the attributes up to the aligned length, past the datagram.
        {"unaligned length at the end", unalignedEnd(data), std::nullopt, 0},
        // A length of 2^31 or more turns negative in libmnl's own check.
        {"huge length", Bytes{0x00, 0x00, 0x00, 0xf0, 0x10, 0x00, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        int seen = 0;
        auto outcome = readReplies(c.datagram, 5, [&](std::span<const uint8_t> message) {
            // The handler must get exactly one message, not the rest of the datagram: with two
            // replies joined it is called twice with 52 bytes each.
            EXPECT_EQ(message.size(), data.size());
            ++seen;
            return Status::success();
        });
        // Turns the result into an optional so that one comparison covers both outcomes and
        // errors.
        EXPECT_EQ(outcome.ok() ? std::optional(*outcome) : std::nullopt, c.outcome) << c.what;
        EXPECT_EQ(seen, c.dataMessages) << c.what;
    }

    // An error returned by the handler must end the reading and reach the caller with its message
    // unchanged.
    auto refused = readReplies(data, 5, [](std::span<const uint8_t>) { return Status(Error("unreadable")); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "unreadable");
}

}  // namespace
}  // namespace wendal::wireguard
