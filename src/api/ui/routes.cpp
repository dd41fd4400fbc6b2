/*
 * Builds the management API on one sub-router: the two layers first, then four groups of routes
 * that work on the same db.
 */
#include "api/ui/routes.hpp"

#include "api/ui/handlers.hpp"

namespace wendal::apiui {

void SetupRoutes(http::Router& router, Introspection introspect, DbMap& db, std::shared_ptr<const Outgoing> outgoing,
                 StatusSettings status) {
    http::Router& api = router.subrouter("/api/management/server");
    api.use(authorizationLayer(std::move(introspect)));
    api.use(contentTypeJson);
    addServerRoutes(api, db, outgoing);
    addClientRoutes(api, db, outgoing);
    // The last use of outgoing, so only this call may move it.
    addStatusRoutes(api, db, std::move(outgoing), status);
    addTrafficRoutes(api, db);
}

}  // namespace wendal::apiui
