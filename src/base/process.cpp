#include "base/process.hpp"

#include <unistd.h>

#include <cstdlib>

namespace wendal {
namespace {
std::vector<std::string> gArguments;
}

void setProcessArguments(int argc, char** argv) { gArguments.assign(argv, argv + argc); }

const std::vector<std::string>& processArguments() { return gArguments; }

void stopProcess(const std::string& message) {
    std::string line = message + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(2);
}

}  // namespace wendal
