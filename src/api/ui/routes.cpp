#include "api/ui/routes.hpp"

#include "api/ui/authorization.hpp"
#include "api/ui/handlers.hpp"
#include "database/setup.hpp"

namespace wendal::apiui {

Status SetupRoutes(http::Router& router) {
    Result<ProviderSettings> settings = ProviderSettings::fromEnvironment();
    if (!settings) return settings.error();
    Result<std::shared_ptr<const TokenVerifier>> verifier = TokenVerifier::discover(std::move(settings).value());
    if (!verifier) return verifier.error();
    mountApi(router, std::move(verifier).value(), dbMap());
    return Status::success();
}

void mountApi(http::Router& router, std::shared_ptr<const TokenVerifier> verifier, DbMap& db) {
    http::Router& api = router.subrouter("/api/management/server");
    api.use(authorizationLayer(std::move(verifier)));
    api.use(contentTypeJson);
    addServerRoutes(api, db);
    addClientRoutes(api, db);
}

}  // namespace wendal::apiui
