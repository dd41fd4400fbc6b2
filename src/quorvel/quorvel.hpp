#pragma once
// Change notifications to Quorvel (QUORVEL_SERVER, QUORVEL_SERVER_ACCESS_TOKEN):
// PUT "api/wendal/config/change" below the configured base address.
#include <string_view>

#include "base/result.hpp"
#include "database/records.hpp"
#include "http/client.hpp"

namespace wendal::quorvel {

// PUT "<QUORVEL_SERVER>/<path>" with the body, the bearer token and JSON content type and
// accept headers. The base is used exactly as configured (a trailing "/" gives "//").
// Fails only for an address that cannot be a request at all (control characters).
[[nodiscard]] Result<http::ClientRequest> getQuorvelApiRequest(std::string_view path, std::string body);

// Any answer counts as success; only a request that could not be sent fails.
[[nodiscard]] Status NotifyServerChange(const WendalServer& server);
// Success is exactly a 202 answer.
[[nodiscard]] Status NotifyClientChange(const Client& client);

}  // namespace wendal::quorvel
