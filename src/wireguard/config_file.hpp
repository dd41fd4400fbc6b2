#pragma once
// The wg-quick configuration file of one server: where it lives, its text, and replacing
// or removing it. The server and its clients come in as values.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "database/records.hpp"

namespace wendal::wireguard {

// "/etc/wireguard/<iface>.conf", or "<cwd>/test/<iface>.conf" for devFiles (a development
// setup). Fails for a name that cannot name an interface (isValidInterfaceName).
Result<std::string> getWireguardConfigPath(const WendalServer& server, bool devFiles);

// 1 to 15 characters of letters, digits and "_=+.-", and neither "." nor "..".
bool isValidInterfaceName(std::string_view name);

// The file's text; disabled clients leave no trace.
std::string renderConfig(const WendalServer& server, const std::vector<Client>& clients);

// Refuses values that would break the file's line structure.
Status checkConfigValues(const WendalServer& server, const std::vector<Client>& clients);

// Replaces the file so that readers see either the old or the new text: a new file gets
// mode 0600 (less the umask), an existing one keeps its owner and mode.
Status replaceFile(const std::string& path, const std::string& content);

// Fails, in the words of a failed removal, when there is no file to remove.
Status checkRemovable(const std::string& path);
Status removeFile(const std::string& path);

}  // namespace wendal::wireguard
