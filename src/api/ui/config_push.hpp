#pragma once
// Asks the config listener (CONFIG_ADDRESS, CONFIG_TOKEN) to apply or remove one server's
// configuration. Only the record's id travels; the listener reads the rest from the
// database. Success is exactly a 204 answer.
#include "base/result.hpp"
#include "database/records.hpp"

namespace wendal::apiui {

[[nodiscard]] Status writeConfig(const WendalServer& server);
[[nodiscard]] Status deleteConfig(const WendalServer& server);

}  // namespace wendal::apiui
