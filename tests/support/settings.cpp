/*
 * Looks each path up anew at every call, pairing an environment variable with the build's macro of
 * the same name.
 */
#include "support/settings.hpp"

#include <cstdlib>

namespace wendal::test {
namespace {
std::string setting(const char* name, const char* recorded) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the recorded path is used.
    return value && *value ? value : recorded;
}
}  // namespace

std::string pgStateDir() { return setting("WENDAL_TEST_PG_STATE", WENDAL_TEST_PG_STATE); }
std::string scriptsDir() { return setting("WENDAL_SCRIPTS", WENDAL_SCRIPTS); }
std::string productExecutable() { return setting("WENDAL_EXECUTABLE", WENDAL_EXECUTABLE); }
std::string standinExecutable() { return setting("WENDAL_SYSTEMD_STANDIN", WENDAL_SYSTEMD_STANDIN); }
std::string oidcProviderScript() { return setting("WENDAL_OIDC_PROVIDER", WENDAL_OIDC_PROVIDER); }

}  // namespace wendal::test
