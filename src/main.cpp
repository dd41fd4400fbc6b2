// wendal-vpn-server: one executable, three commands. main() only prepares and dispatches;
// each command's action lives in src/cmd.
#include <iostream>
#include <string>
#include <vector>

#include "base/dotenv.hpp"
#include "base/environment.hpp"
#include "base/log.hpp"
#include "cli/command_line.hpp"
#include "cmd/commands.hpp"
#include "database/setup.hpp"
#include "web/static_tree.hpp"

int main(int argc, char** argv) {
    // Before anything else reads the environment.
    wendal::loadDotenv(".env");

    using wendal::cli::ParsedFlags;
    wendal::cli::CommandLine commandLine("wendal-vpn-server", "Wendal VPN Server a web ui for wireguard");
    commandLine.add({"serve", "Start the server",
                     [](const ParsedFlags&) { wendal::cmd::WebUi(wendal::web::embeddedStaticTree()); }});
    commandLine.add({"config", "Start the config listener", [](const ParsedFlags&) { wendal::cmd::ConfigListener(); }});
    commandLine.add({"import", "Import clients from wireguard ui", wendal::cmd::ImportFromWireguardUi});

    // Every command, help included, needs the database: it is prepared before the command
    // line is even looked at.
    wendal::logLine("Preparing the database");
    wendal::SetupDatabase(wendal::environmentValue("DATABASE_URL"));

    wendal::Status dispatched = commandLine.dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    if (!dispatched) {
        std::cout << dispatched.error().message << std::endl;
        return 1;
    }
    wendal::closeDatabase();
    return 0;
}
