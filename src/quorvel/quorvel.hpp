#pragma once
// Change notifications to Quorvel: PUT "api/wendal/config/change" below the configured
// base address.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "database/records.hpp"
#include "http/client.hpp"

namespace wendal::quorvel {

struct Settings {
    std::string server;       // QUORVEL_SERVER: the base address, "https://host" say
    std::string accessToken;  // QUORVEL_SERVER_ACCESS_TOKEN
};

// PUT "<server>/<path>" with the body, the bearer token and JSON content type and accept
// headers. The base is used exactly as configured (a trailing "/" gives "//"). Fails only
// for an address that cannot be a request at all (control characters).
[[nodiscard]] Result<http::ClientRequest> getQuorvelApiRequest(const Settings& settings, std::string_view path,
                                                               std::string body);

// Longest a notification may take, from connecting to the end of the answer: Quorvel
// only records the change, and the operator's request waits for it.
inline constexpr std::chrono::milliseconds kNotifyTimeout{10000};

// Any answer counts as success; only a request that could not be sent, or whose answer
// did not come within the limit, fails.
[[nodiscard]] Status NotifyServerChange(const http::HttpClient& httpClient, const Settings& settings,
                                        const WendalServer& server, std::chrono::milliseconds timeout = kNotifyTimeout);
// Success is exactly a 202 answer.
[[nodiscard]] Status NotifyClientChange(const http::HttpClient& httpClient, const Settings& settings, const Client& client,
                                        std::chrono::milliseconds timeout = kNotifyTimeout);

}  // namespace wendal::quorvel
