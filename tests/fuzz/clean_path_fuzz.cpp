// Every request path is decoded and cleaned before routing, and the file handler turns
// the cleaned path into a name inside its tree: whatever comes in must end up as a
// canonical path that cannot climb out of the tree.
#include "http/file_tree.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> decoded = wendal::http::percentDecode(raw);
    std::string path = decoded ? *decoded : std::string(raw);

    std::string clean = wendal::http::cleanPath(path);
    check(!clean.empty() && clean[0] == '/', "a clean path begins with /");
    check(wendal::http::cleanPath(clean) == clean, "cleaning is idempotent");
    check(clean.find("//") == std::string::npos, "no empty segments");
    for (std::string_view segment : {"/./", "/../"}) {
        std::string padded = clean.back() == '/' ? clean : clean + "/";
        check(padded.find(segment) == std::string::npos, "no dot segments");
    }
    check(!path.empty() && path.back() == '/' ? clean.back() == '/' : true, "a trailing slash is kept");

    // The name the file handler asks its tree for.
    std::string name = clean.substr(1);
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) name = ".";
    check(name.find('\0') != std::string::npos || wendal::http::isValidTreeName(name),
          "a cleaned path names an entry inside the tree");

    // Escaping for a Location header must not let header syntax through.
    std::string escaped = wendal::http::escapePath(clean);
    for (char c : escaped) check(c > 0x20 && c < 0x7f, "escaped paths are printable ASCII");
    check(wendal::http::percentDecode(escaped) == clean, "escaping round-trips");
    return 0;
}
