#pragma once
// Running the product's executable from tests, as an operator would.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendal::test {

using Environment = std::map<std::string, std::optional<std::string>>;

// base with extra's variables put in, extra's winning.
inline Environment withEnvironment(Environment base, const Environment& extra) {
    for (const auto& [name, value] : extra) base[name] = value;
    return base;
}

struct ProcessOptions {
    std::vector<std::string> args;                                // after the program name
    std::map<std::string, std::optional<std::string>> environment;  // nullopt removes a variable
    std::string workingDirectory;                                 // empty: the test's own
};

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs to the end and gives the exit status and both outputs.
ProcessResult runProduct(const ProcessOptions& options);

// A long-running product process (a listener), killed when this object goes away.
class ProductProcess {
public:
    explicit ProductProcess(const ProcessOptions& options);
    ~ProductProcess();
    ProductProcess(const ProductProcess&) = delete;
    ProductProcess& operator=(const ProductProcess&) = delete;

    // Waits until the TCP port accepts connections; false if the process ended first.
    bool waitForPort(unsigned short port);
    // Waits for the process to end and gives its exit status (128 + the signal's number
    // when a signal ended it).
    int wait();
    std::string err() const;  // standard error so far
    int pid() const { return pid_; }  // -1 once the process is known to have ended

private:
    int pid_ = -1;
    int exitCode_ = -1;
    std::string errFile_;
};

unsigned short freePort();

}  // namespace wendal::test
