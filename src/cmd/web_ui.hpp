#pragma once
// The parts of `serve` that tests build in-process: the top-level routes and the
// settings read at start.
#include "api/ui/authorization.hpp"
#include "api/ui/outgoing.hpp"
#include "api/ui/status_join.hpp"
#include "base/result.hpp"
#include "http/file_tree.hpp"
#include "http/router.hpp"
#include "traffic/sampler.hpp"
#include "web/index_page.hpp"

#include <functional>
#include <memory>
#include <string>

namespace wendal::cmd {

// `serve`'s settings, read once as it starts.
struct WebUiSettings {
    std::string listenAddress;  // LISTEN_ADDRESS
    std::string env;            // ENV
    web::IndexPageData page;    // OIDC_FRONTEND_CLIENT_ID, OIDC_DOMAIN, STATUS_REFRESH_SECONDS
    // OIDC_DOMAIN, OIDC_SERVER_CLIENT_ID, OIDC_SERVER_CLIENT_SECRET,
    // OIDC_INTROSPECTION_CONNECTIONS, and SSL_CERT_FILE, SSL_CERT_DIR for the trust
    apiui::ProviderSettings provider;
    // CONFIG_ADDRESS, CONFIG_TOKEN, QUORVEL_SERVER, QUORVEL_SERVER_ACCESS_TOKEN, and the
    // same trust
    apiui::OutgoingSettings outgoing;
    // STATUS_ONLINE_SECONDS
    apiui::StatusSettings status;
    // TRAFFIC_SAMPLE_SECONDS, TRAFFIC_RETENTION_DAYS
    traffic::SamplerSettings traffic;
    // METRICS_ADDRESS: where GET /metrics is served; empty for no metrics
    std::string metricsAddress;
};

// Sampling less often than hourly would leave hours empty; retention beyond ten years
// is no history this table is made for.
inline constexpr std::size_t kMostSampleSeconds = 3600;
inline constexpr std::size_t kMostRetentionDays = 3650;

// Unset variables read as empty. Fails on an OIDC_INTROSPECTION_CONNECTIONS, a
// STATUS_ONLINE_SECONDS or a STATUS_REFRESH_SECONDS that is not a whole number from 1 up,
// a TRAFFIC_SAMPLE_SECONDS that is not one from 1 to 3600, or a TRAFFIC_RETENTION_DAYS
// not from 1 to 3650.
[[nodiscard]] Result<WebUiSettings> webUiSettingsFromEnvironment();

using ApiSetup = std::function<Status(http::Router&)>;

// Registers, in this order: the static files for every path below "/static/", the
// management API (setupApi; its failure is returned and nothing else is added), and the
// index page with page.
[[nodiscard]] Status setupWebUiRoutes(http::Router& router, std::shared_ptr<const http::FileTree> staticFiles,
                                      const ApiSetup& setupApi, web::IndexPageData page);

// The files below "/static/": the working directory when env (ENV) is exactly "dev",
// otherwise the tree compiled into the program.
std::shared_ptr<const http::FileTree> staticFilesFor(const char* env, std::shared_ptr<const http::FileTree> embedded);

// LISTEN_ADDRESS, ":8090" when unset or empty.
std::string listenAddressFrom(const char* value);

}  // namespace wendal::cmd
