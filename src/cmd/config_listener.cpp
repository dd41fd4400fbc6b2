#include <cstdlib>

#include "api/config/routes.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "database/setup.hpp"
#include "http/server.hpp"

namespace wendal::cmd {

void ConfigListener() {
    http::Router router;
    apiconfig::SetupRouter(router, dbMap());

    const char* address = std::getenv("CONFIG_ADDRESS");
    if (address == nullptr || *address == '\0') stopProcess("CONFIG_ADDRESS is not set");

    // Logged before listening, so that it shows even when the port cannot be opened.
    logLine(std::string("Serving at ") + address + "...");
    Status served = http::serve(
        address, [&router](const http::Request& request) { return router.dispatch(request); },
        [&router](const http::Request& header) { return router.bodyUse(header); });
    stopProcess(served.ok() ? "the config listener stopped" : served.error().message);
}

}  // namespace wendal::cmd
