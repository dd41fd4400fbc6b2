#pragma once
// The front end's files, compiled into the program from static/ at build time (library
// wendal_static_tree, linked into the executable only). Entries are named
// "static/...", directories included; they carry no modification times.
#include "http/file_tree.hpp"

#include <memory>

namespace wendal::web {

std::shared_ptr<const http::FileTree> embeddedStaticTree();

}  // namespace wendal::web
