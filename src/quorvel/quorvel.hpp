#pragma once
// Change notifications to Quorvel (QUORVEL_SERVER, QUORVEL_SERVER_ACCESS_TOKEN):
// PUT "api/wendal/config/change" below the configured base address.
#include "base/result.hpp"
#include "database/records.hpp"

namespace wendal::quorvel {

// Any answer counts as success; only a request that could not be sent fails.
[[nodiscard]] Status NotifyServerChange(const WendalServer& server);
// Success is exactly a 202 answer.
[[nodiscard]] Status NotifyClientChange(const Client& client);

}  // namespace wendal::quorvel
