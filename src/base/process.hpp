#pragma once
// The one way an unrecoverable error ends the process.
#include <string>

namespace wendal {

// Writes the message to standard error and exits with status 2.
[[noreturn]] void stopProcess(const std::string& message);

}  // namespace wendal
