#pragma once
// The guest's command channel (tests/guest/image-setup): each connection to the forwarded
// port gets a shell of its own in the guest, which runs what it reads and answers on the
// connection until it ends.
#include <chrono>
#include <string>

namespace wendal::test {

struct GuestAnswer {
    int status = -1;  // the command's exit status; -1 when the channel failed
    std::string out;  // standard output and standard error together
};

class GuestShell {
public:
    explicit GuestShell(unsigned short port) : port_(port) {}

    // Runs a shell command (several lines may follow one another) in the guest, as root,
    // with standard input empty.
    GuestAnswer run(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(120)) const;
    // Waits until the channel answers: the guest has booted (again) as far as its sockets.
    bool waitUntilUp(std::chrono::seconds limit) const;

private:
    unsigned short port_;
};

}  // namespace wendal::test
