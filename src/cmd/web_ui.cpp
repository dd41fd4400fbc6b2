#include "cmd/web_ui.hpp"

#include <cstdlib>
#include <string_view>

#include "api/ui/routes.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "web/index_page.hpp"

namespace wendal::cmd {

Status setupWebUiRoutes(http::Router& router, std::shared_ptr<const http::FileTree> staticFiles,
                        const ApiSetup& setupApi) {
    // Files and the index page are answered on the header alone.
    const http::RouteOptions headerOnly{.readsBody = false};
    router.handlePrefix("/static/", http::fileServer(std::move(staticFiles)), {}, headerOnly);
    if (Status api = setupApi(router); !api) return api;
    web::SetupWebRouter(router);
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
    http::Router router;
    Status routes =
        setupWebUiRoutes(router, staticFilesFor(std::getenv("ENV"), std::move(staticTree)), apiui::SetupRoutes);
    if (!routes) stopProcess(routes.error().message);

    std::string address = listenAddressFrom(std::getenv("LISTEN_ADDRESS"));
    logLine("Serving at " + address + "...");
    // Only a route that uses a body reads it, and only once the token check has let the
    // request through; redirects, 404, 405 and refusals leave it unread.
    Status served = http::serve(
        address,
        [&router](const http::Request& request, http::Caller& caller) { return router.dispatch(request, caller); },
        [&router](const http::Request& header) { return router.bodyUse(header); });
    stopProcess(served.ok() ? "the web server stopped" : served.error().message);
}

}  // namespace wendal::cmd
