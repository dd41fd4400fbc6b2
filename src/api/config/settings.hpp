#pragma once
// The `config` command's settings, read once at start (src/cmd) and handed down.
#include <string>

#include "wireguard/systemd.hpp"

namespace wendal::apiconfig {

// What the host agent needs besides the database.
struct HostSettings {
    // ENV is exactly "dev": configuration files go to <cwd>/test instead of /etc/wireguard.
    bool devFiles = false;
    // WENDAL_SYSTEMD_ADDRESS when set and not empty (tests name a stand-in manager).
    std::string systemdAddress = wireguard::kSystemdAddress;
};

struct ListenerSettings {
    std::string address;  // CONFIG_ADDRESS, host:port; the command does not start without it
    std::string token;    // CONFIG_TOKEN, the bearer token; empty authorises nothing
    HostSettings host;
};

}  // namespace wendal::apiconfig
