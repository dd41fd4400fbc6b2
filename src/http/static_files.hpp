#pragma once
// Serves the entries of a file tree under the request's own path: the address
// /static/js/a.js names the entry "static/js/a.js". Directories redirect to their
// address with a trailing "/" and answer their "index.html" or a listing; files are
// served whole or in byte ranges with a content type by extension or sniffed.
// Every answer carries Service-Worker-Allowed "/", so that a service worker below the
// tree may control the whole site.
#include "http/file_tree.hpp"
#include "http/router.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace wendal::http {

RouteHandler fileServer(std::shared_ptr<const FileTree> tree);

// Escapes &, <, >, " and ' for HTML text and quoted attributes.
std::string htmlEscape(std::string_view text);

}  // namespace wendal::http
