#pragma once
// The WireGuard configuration a client's own device is set up with.
#include <string>

#include "database/records.hpp"

namespace wendal::apiui {

// "[Interface]" with the client's address, private key and the server's MTU, then
// "[Peer]" for the server. wg refuses a key with nothing after "=", so a line whose value
// is empty (or blank) is left out, as are an MTU of 0 (wg-quick would set the link's MTU
// to 0) and the endpoint of a server that has none. Values are written as stored; lines
// are joined by line feeds, with none after the last.
std::string renderClientConfig(const Client& client, const WendalServer& server);

}  // namespace wendal::apiui
