#include "cmd/web_ui.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>

#include "api/ui/routes.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "cmd/service_metrics.hpp"
#include "database/setup.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "traffic/sampler.hpp"

namespace wendal::cmd {
namespace {

// The variable's whole number from 1 up (to most, when given), or fallback when it is
// unset or empty.
Result<std::size_t> countFrom(const char* name, std::size_t fallback, std::size_t most = 0) {
    const std::string text = environmentValue(name);
    if (text.empty()) return fallback;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || (most != 0 && value > most))
        return Error(std::string(name) + " must be a whole number from 1 " +
                     (most != 0 ? "to " + std::to_string(most) : std::string("up")) + ", not \"" + text + "\"");
    return value;
}

// Names this replica in the sampler's state: which of several took the lock.
std::string replicaName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(::getpid());
}

// The provider is asked for its endpoints now, so that a wrong setting stops the start.
Status setupApi(http::Router& router, const WebUiSettings& settings, apiui::PushObserver pushObserver) {
    Result<std::shared_ptr<const apiui::TokenVerifier>> verifier = apiui::TokenVerifier::discover(settings.provider);
    if (!verifier) return verifier.error();
    apiui::SetupRoutes(router, apiui::introspectionBy(std::move(verifier).value()), dbMap(),
                       std::make_shared<const apiui::Outgoing>(settings.outgoing, apiui::OutgoingLimits{},
                                                               std::move(pushObserver)),
                       settings.status);
    return Status::success();
}

}  // namespace

Result<WebUiSettings> webUiSettingsFromEnvironment() {
    WebUiSettings settings;
    settings.listenAddress = listenAddressFrom(environmentValue("LISTEN_ADDRESS").c_str());
    settings.env = environmentValue("ENV");
    settings.page = {environmentValue("OIDC_FRONTEND_CLIENT_ID"), environmentValue("OIDC_DOMAIN")};

    const http::TrustSettings trust{environmentValue("SSL_CERT_FILE"), environmentValue("SSL_CERT_DIR")};
    Result<std::size_t> connections =
        countFrom("OIDC_INTROSPECTION_CONNECTIONS", apiui::ProviderSettings::kDefaultIntrospectionConnections);
    if (!connections) return connections.error();
    settings.provider = {environmentValue("OIDC_DOMAIN"), environmentValue("OIDC_SERVER_CLIENT_ID"),
                         environmentValue("OIDC_SERVER_CLIENT_SECRET"), *connections, trust};
    settings.outgoing = {{environmentValue("CONFIG_ADDRESS"), environmentValue("CONFIG_TOKEN")},
                         {environmentValue("QUORVEL_SERVER"), environmentValue("QUORVEL_SERVER_ACCESS_TOKEN")},
                         trust};
    Result<std::size_t> online =
        countFrom("STATUS_ONLINE_SECONDS", apiui::StatusSettings::kDefaultOnlineWithin.count());
    if (!online) return online.error();
    settings.status.onlineWithin = std::chrono::seconds(*online);
    Result<std::size_t> period = countFrom("TRAFFIC_SAMPLE_SECONDS",
                                           traffic::SamplerSettings::kDefaultPeriod.count(), kMostSampleSeconds);
    if (!period) return period.error();
    settings.traffic.period = std::chrono::seconds(*period);
    Result<std::size_t> retention =
        countFrom("TRAFFIC_RETENTION_DAYS", traffic::SamplerSettings::kDefaultRetentionDays, kMostRetentionDays);
    if (!retention) return retention.error();
    settings.traffic.retentionDays = static_cast<int64_t>(*retention);
    settings.metricsAddress = environmentValue("METRICS_ADDRESS");
    Result<std::size_t> refresh = countFrom("STATUS_REFRESH_SECONDS", 15);
    if (!refresh) return refresh.error();
    settings.page.statusRefreshSeconds = std::to_string(*refresh);
    return settings;
}

Status setupWebUiRoutes(http::Router& router, std::shared_ptr<const http::FileTree> staticFiles,
                        const ApiSetup& setupApi, web::IndexPageData page) {
    // Files and the index page are answered on the header alone.
    const http::RouteOptions headerOnly{.readsBody = false};
    router.handlePrefix("/static/", http::fileServer(std::move(staticFiles)), {}, headerOnly);
    if (Status api = setupApi(router); !api) return api;
    web::SetupWebRouter(router, std::move(page));
    return Status::success();
}

std::shared_ptr<const http::FileTree> staticFilesFor(const char* env, std::shared_ptr<const http::FileTree> embedded) {
    // Names carry the "static/" folder; links in it may not lead out of it, to the
    // working directory's .env for one. What the build made (the npm copies) is not in
    // the working directory and comes from the compiled-in tree.
    if (env != nullptr && std::string_view(env) == "dev")
        return std::make_shared<http::DiskTree>(".", "static", std::move(embedded));
    return embedded;
}

std::string listenAddressFrom(const char* value) {
    return value == nullptr || *value == '\0' ? std::string(":8090") : std::string(value);
}

void WebUi(std::shared_ptr<const http::FileTree> staticTree) {
    Result<WebUiSettings> read = webUiSettingsFromEnvironment();
    if (!read) stopProcess(read.error().message);
    const WebUiSettings& settings = *read;

    http::Router router;
    // Only with METRICS_ADDRESS: otherwise nothing is counted at all. Its listener starts
    // first, so that an address that cannot be used stops the start before anything else.
    std::shared_ptr<metrics::Registry> metrics;
    apiui::PushObserver pushObserver;
    if (!settings.metricsAddress.empty()) {
        metrics = serviceRegistry(router, dbMap());
        pushObserver = pushMetrics(*metrics);
        startMetricsListener(settings.metricsAddress, metrics);
    }
    Status routes = setupWebUiRoutes(
        router, staticFilesFor(settings.env.c_str(), std::move(staticTree)),
        [&settings, &pushObserver](http::Router& r) { return setupApi(r, settings, pushObserver); }, settings.page);
    if (!routes) stopProcess(routes.error().message);

    // Runs until the process ends; only the replica that holds the sampler's lock samples.
    traffic::Sampler sampler(dbMap(), settings.outgoing.push, settings.traffic, replicaName());
    sampler.start();
    if (metrics) addTrafficSamplerLag(*metrics, [&sampler] { return sampler.lagSeconds(); });

    logLine("Serving at " + settings.listenAddress + "...");
    // Only a route that uses a body reads it, and only once the token check has let the
    // request through; redirects, 404, 405 and refusals leave it unread.
    Status served = http::serve(
        settings.listenAddress,
        [&router](const http::Request& request, http::Caller& caller) { return router.dispatch(request, caller); },
        [&router](const http::Request& header) { return router.bodyUse(header); });
    stopProcess(served.ok() ? "the web server stopped" : served.error().message);
}

}  // namespace wendal::cmd
