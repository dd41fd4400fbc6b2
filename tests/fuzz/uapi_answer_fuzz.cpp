// What a userspace WireGuard device writes back on its control socket. The socket is
// root's, but a confused or hostile daemon must not take the server down with it.
#include "wireguard/wgctrl_uapi.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    // The answer to "get=1" goes through the device reader, which checks the errno line
    // the same way.
    const wendal::Result<wendal::wireguard::DeviceState> device = wendal::wireguard::parseUapiDevice(answer);
    if (!device) check(!device.error().message.empty(), "an error has a message");
    const wendal::Status status = wendal::wireguard::parseUapiAnswer(answer);
    if (device) check(status.ok(), "a device is read only from an answer that reports success");
    if (!status) {
        check(!status.error().message.empty(), "an error has a message");
        return 0;
    }
    const std::string_view body = answer.substr(0, answer.size() - 2);
    const size_t lineStart = body.rfind('\n');
    const std::string_view lastLine = lineStart == std::string_view::npos ? body : body.substr(lineStart + 1);
    check(answer.ends_with("\n\n") && lastLine.starts_with("errno="),
          "success only for an answer closed by an errno line and a blank line");
    return 0;
}
