#pragma once
// The process-wide logger: "YYYY/MM/DD hh:mm:ss message\n" on standard error, local time,
// no prefix and no level. Each line is written whole, from any thread.
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

namespace wendal {

void logLine(std::string_view message);

// Operands joined by single blanks, numbers in decimal.
template <class... Args>
void logOperands(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << args, first = false), ...);
    logLine(out.str());
}

// Formats the standard prefix for a moment; exposed for tests.
std::string logPrefix(std::time_t when);

}  // namespace wendal
