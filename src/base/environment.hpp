#pragma once
// Settings come from the process environment, read once by the start-up code (main and
// the commands in src/cmd) and handed in from there.
#include <cstdlib>
#include <string>

namespace wendal {

// The variable's value; unset reads as empty, as the settings treat both alike.
inline std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace wendal
