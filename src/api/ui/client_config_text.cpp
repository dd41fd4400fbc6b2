/*
 * Builds the text by appending: the section headers are written directly and the settings go
 * through addLine, which drops those with a blank value.
 */
#include "api/ui/client_config_text.hpp"

#include <string_view>

#include "base/text.hpp"

namespace wendal::apiui {
namespace {

void addLine(std::string& text, std::string_view key, std::string_view value) {
    // wg drops every blank of a line before it reads the key and value.
    if (onlyBlanks(value, kBlanksWithinLine)) return;
    // The line feed goes in front, so the text ends without one.
    text += '\n';
    text += key;
    text += " = ";
    text += value;
}

}  // namespace

std::string renderClientConfig(const Client& client, const WendalServer& server) {
    std::string text;
    text.reserve(256);
    text += "[Interface]";
    addLine(text, "Address", client.allocatedIp);
    addLine(text, "PrivateKey", client.privateKey);
    if (server.mtu != 0) addLine(text, "MTU", std::to_string(server.mtu));
    text += "\n\n[Peer]";
    addLine(text, "PublicKey", server.publicKey);
    addLine(text, "PresharedKey", client.presharedKey);
    addLine(text, "AllowedIPs", client.allowedIp);
    // The endpoint is tested before the port is joined on: ":51820" alone is not blank, so addLine
    // would write it.
    if (!onlyBlanks(server.endpoint, kBlanksWithinLine)) addLine(text, "Endpoint", server.endpoint + ":" + std::to_string(server.listenPort));
    // A keepalive of 0 is written as "0", unlike the MTU.
    addLine(text, "PersistentKeepalive", std::to_string(server.persistentKeepalive));
    return text;
}

}  // namespace wendal::apiui
