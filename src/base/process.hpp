#pragma once
// Process-wide facts and the one way an unrecoverable error ends the process.
#include <string>
#include <vector>

namespace wendal {

// The raw argument list, program name first; recorded by main before dispatch.
void setProcessArguments(int argc, char** argv);
const std::vector<std::string>& processArguments();

// Writes the message to standard error and exits with status 2.
[[noreturn]] void stopProcess(const std::string& message);

}  // namespace wendal
