#pragma once
// The wg-quick configuration file of one server, rebuilt whole from the database.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "database/db_map.hpp"
#include "database/records.hpp"

namespace wendal::wireguard {

// Reads the server's clients, writes its file and brings the interface in line with it.
Status WriteConfig(DbMap& db, const WendalServer& server);

// "/etc/wireguard/<iface>.conf", or "<cwd>/test/<iface>.conf" when ENV is exactly "dev".
// Fails for a name that cannot name an interface (isValidInterfaceName).
Result<std::string> getWireguardConfigPath(const WendalServer& server);

// 1 to 15 characters of letters, digits and "_=+.-", and neither "." nor "..".
bool isValidInterfaceName(std::string_view name);

// The file's text; disabled clients leave no trace.
std::string renderConfig(const WendalServer& server, const std::vector<Client>& clients);

// Refuses values that would break the file's line structure.
Status checkConfigValues(const WendalServer& server, const std::vector<Client>& clients);

// Replaces the file so that readers see either the old or the new text: a new file gets
// mode 0600 (less the umask), an existing one keeps its owner and mode.
Status replaceFile(const std::string& path, const std::string& content);

}  // namespace wendal::wireguard
