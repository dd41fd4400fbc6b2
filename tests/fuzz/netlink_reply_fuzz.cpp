// Datagrams received on the generic-netlink socket, walked the way Control does: every
// message answering the request goes to the family-id reader or the status reader.
#include "wireguard/netlink_message.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using namespace wendal;
using namespace wendal::wireguard;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The sequence number the seed corpus answers.
constexpr uint32_t kSequence = 1;

// libmnl is not built with AddressSanitizer, so its reads past a heap buffer would go
// unnoticed: the datagram is put right before an inaccessible page instead. It starts
// 4-byte aligned as the kernel's do; the up to 3 bytes between its end and the page are
// poisoned for the instrumented code.
class GuardedCopy {
public:
    GuardedCopy(const uint8_t* data, size_t size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t padded = (size + 3) & ~size_t{3};
        length_ = (padded + page - 1) / page * page + page;
        void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(p != MAP_FAILED, "mmap succeeds");
        mapping_ = static_cast<uint8_t*>(p);
        uint8_t* const guard = mapping_ + length_ - page;
        check(mprotect(guard, page, PROT_NONE) == 0, "mprotect succeeds");
        start_ = guard - padded;
        if (size > 0) std::memcpy(start_, data, size);
        ASAN_POISON_MEMORY_REGION(start_ + size, padded - size);
        size_ = size;
    }
    ~GuardedCopy() {
        ASAN_UNPOISON_MEMORY_REGION(mapping_, length_);
        munmap(mapping_, length_);
    }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;

    std::span<const uint8_t> bytes() const { return {start_, size_}; }

private:
    uint8_t* mapping_ = nullptr;
    size_t length_ = 0;
    uint8_t* start_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const GuardedCopy copy(data, size);
    const std::span<const uint8_t> datagram = copy.bytes();
    // Data messages are all read, whatever they hold, so that the walk goes on past them.
    DeviceState device;
    const auto onData = [&device](std::span<const uint8_t> message) -> Status {
        const Result<uint16_t> id = parseFamilyId(message);
        if (id) check(*id != 0, "a family id is never 0");
        else check(!id.error().message.empty(), "an error has a message");
        // And as a part of a device dump.
        const Status read = readDeviceMessage(message, device);
        if (!read) check(!read.error().message.empty(), "an error has a message");
        for (const PeerState& peer : device.peers)
            for (const IpNetwork& network : peer.allowedIps)
                check(network.prefixLength <= (network.family == AF_INET ? 32 : 128), "prefixes fit their family");
        return Status::success();
    };
    const Result<NetlinkExchange> exchange = readReplies(datagram, kSequence, onData);
    if (exchange) return 0;
    check(!exchange.error().message.empty(), "an error has a message");
    if (const auto* kernel = exchange.error().as<KernelErrorDetail>()) {
        check(kernel->errnum != 0, "a kernel refusal has an errno");
    }
    return 0;
}
