// A .env file is read at start-up from the working directory; whoever can write there
// should at worst get the file ignored.
#include "base/dotenv.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto vars = wendal::parseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!vars) return 0;
    std::set<std::string_view> seen;
    for (const auto& [key, value] : *vars) {
        check(!key.empty(), "keys are not empty");
        // setenv would take a key with '=' or NUL apart.
        for (char c : key) check(isKeyChar(c), "keys hold only letters, digits, '_' and '.'");
        check(seen.insert(key).second, "a repeated key appears once");
    }
    return 0;
}
