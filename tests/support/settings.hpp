#pragma once
// Paths the test run needs: the environment variable of the same name if set, else what
// the build recorded.
#include <string>

namespace wendal::test {

std::string pgStateDir();          // WENDAL_TEST_PG_STATE: the run's PostgreSQL cluster
std::string scriptsDir();          // WENDAL_SCRIPTS: scripts/ of the source tree
std::string productExecutable();   // WENDAL_EXECUTABLE: wendal-vpn-server
std::string standinExecutable();   // WENDAL_SYSTEMD_STANDIN: the stand-in systemd manager
std::string oidcProviderScript();  // WENDAL_OIDC_PROVIDER: tests/oidc/provider.mjs

}  // namespace wendal::test
