/*
 * Gathers the listener's settings from the environment without checking them; whether an empty
 * address is acceptable is left to the caller.
 */
#include "cmd/listener_settings.hpp"

#include "base/environment.hpp"

namespace wendal::cmd {

apiconfig::ListenerSettings listenerSettingsFromEnvironment() {
    apiconfig::ListenerSettings settings;
    settings.address = environmentValue("CONFIG_ADDRESS");
    settings.token = environmentValue("CONFIG_TOKEN");
    settings.host.devFiles = environmentValue("ENV") == "dev";
    // Assigned only when non-empty, so the default address in the settings survives.
    if (std::string systemd = environmentValue("WENDAL_SYSTEMD_ADDRESS"); !systemd.empty())
        settings.host.systemdAddress = std::move(systemd);
    return settings;
}

}  // namespace wendal::cmd
