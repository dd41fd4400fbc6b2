#pragma once
// The environment as the `config` command (and `import`, which writes the same file) reads
// it, once at start.
#include "api/config/settings.hpp"

namespace wendal::cmd {

// CONFIG_ADDRESS, CONFIG_TOKEN, ENV and WENDAL_SYSTEMD_ADDRESS; unset reads as empty.
apiconfig::ListenerSettings listenerSettingsFromEnvironment();

}  // namespace wendal::cmd
