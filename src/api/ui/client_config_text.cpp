#include "api/ui/client_config_text.hpp"

#include <string_view>

namespace wendal::apiui {
namespace {

// wg drops every blank of a line before it reads the key and value.
bool isBlank(std::string_view value) { return value.find_first_not_of(" \t\v\f") == std::string_view::npos; }

void addLine(std::string& text, std::string_view key, std::string_view value) {
    if (isBlank(value)) return;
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
    if (!isBlank(server.endpoint)) addLine(text, "Endpoint", server.endpoint + ":" + std::to_string(server.listenPort));
    addLine(text, "PersistentKeepalive", std::to_string(server.persistentKeepalive));
    return text;
}

}  // namespace wendal::apiui
