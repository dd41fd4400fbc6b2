#include "api/ui/routes.hpp"

namespace wendal::apiui {

// Placeholder until the management API lands: mounts nothing.
Status SetupRoutes(http::Router&) { return Status::success(); }

}  // namespace wendal::apiui
