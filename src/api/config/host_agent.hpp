#pragma once
// The host agent's two operations on one server's interface. The server and its clients
// are read here, once, and handed as values to the pieces in wireguard/: the file's text,
// replacing the file, starting the unit or updating the running device, stopping it.
#include <cstdint>

#include "api/config/interface_status.hpp"
#include "api/config/settings.hpp"
#include "base/result.hpp"
#include "database/db_map.hpp"

namespace wendal::apiconfig {

// Writes the server's file and brings the interface in line with it: a missing device is
// started through systemd, a running one is changed where it differs.
Status WriteConfig(DbMap& db, int64_t serverId, const HostSettings& settings);

// Disables and stops the unit, then removes the file. A missing file fails at once.
Status DeleteConfig(DbMap& db, int64_t serverId, const HostSettings& settings);

// The server's interface as it runs. It only reads, so it does not wait for a write or
// delete under way: a push of thousands of peers must not hold up a look at the device.
Result<InterfaceStatus> ReadStatus(DbMap& db, int64_t serverId, const HostSettings& settings);

}  // namespace wendal::apiconfig
