/*
 * Ends the process at once after one unbuffered write: no destructors or atexit handlers run.
 */
#include "base/process.hpp"

#include <unistd.h>

#include <cstdlib>

namespace wendal {

void stopProcess(const std::string& message) {
    std::string line = message + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(2);
}

}  // namespace wendal
