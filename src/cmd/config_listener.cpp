#include "api/config/peer_metrics.hpp"
#include "api/config/routes.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "cmd/listener_settings.hpp"
#include "cmd/service_metrics.hpp"
#include "database/setup.hpp"
#include "http/server.hpp"

namespace wendal::cmd {

void ConfigListener() {
    const apiconfig::ListenerSettings settings = listenerSettingsFromEnvironment();
    http::Router router;
    apiconfig::SetupRouter(router, dbMap(), settings);

    if (settings.address.empty()) stopProcess("CONFIG_ADDRESS is not set");

    // Only with METRICS_ADDRESS; the devices are read at each scrape.
    if (const std::string metricsAddress = environmentValue("METRICS_ADDRESS"); !metricsAddress.empty()) {
        std::shared_ptr<metrics::Registry> metrics = serviceRegistry(router, dbMap());
        apiconfig::addPeerMetrics(*metrics, dbMap());
        startMetricsListener(metricsAddress, std::move(metrics));
    }

    // Logged before listening, so that it shows even when the port cannot be opened.
    logLine("Serving at " + settings.address + "...");
    Status served = http::serve(
        settings.address, [&router](const http::Request& request) { return router.dispatch(request); },
        [&router](const http::Request& header) { return router.bodyUse(header); });
    stopProcess(served.ok() ? "the config listener stopped" : served.error().message);
}

}  // namespace wendal::cmd
