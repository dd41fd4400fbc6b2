#pragma once
// The parts of `serve` that tests build in-process: the top-level routes and the
// settings read at start.
#include "base/result.hpp"
#include "http/file_tree.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string>

namespace wendal::cmd {

using ApiSetup = std::function<Status(http::Router&)>;

// Registers, in this order: the static files for every path below "/static/", the
// management API (setupApi; its failure is returned and nothing else is added), and the
// index page.
[[nodiscard]] Status setupWebUiRoutes(http::Router& router, std::shared_ptr<const http::FileTree> staticFiles,
                                      const ApiSetup& setupApi);

// The files below "/static/": the working directory when env (ENV) is exactly "dev",
// otherwise the tree compiled into the program.
std::shared_ptr<const http::FileTree> staticFilesFor(const char* env, std::shared_ptr<const http::FileTree> embedded);

// LISTEN_ADDRESS, ":8090" when unset or empty.
std::string listenAddressFrom(const char* value);

}  // namespace wendal::cmd
