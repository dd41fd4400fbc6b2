#pragma once
// The actions of the three subcommands. Each runs after the database is prepared and reads
// its own settings from the environment as it starts.
#include <memory>

#include "cli/flag_set.hpp"
#include "http/file_tree.hpp"

namespace wendal::cmd {

// `serve`: the management web server with the front end's files; returns only by
// stopping the process.
void WebUi(std::shared_ptr<const http::FileTree> staticTree);

// `config`: the config listener on the WireGuard host; returns only by stopping the process.
void ConfigListener();

// `import <dir>`: takes over the clients of a wireguard-ui installation from the directory
// its first argument names; returns on success, stops the process on any failure.
void ImportFromWireguardUi(const cli::ParsedFlags& arguments);

}  // namespace wendal::cmd
