#pragma once
// HTTP-date (RFC 9110, section 5.6.7) for Last-Modified and the conditional headers.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace wendal::http {

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t when);

// Accepts the three forms a recipient must: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace wendal::http
