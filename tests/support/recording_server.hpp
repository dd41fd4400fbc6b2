#pragma once
// A stand-in for a service the management API calls (the config listener, Quorvel): it
// records every request and answers with the status the test sets.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wendal::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string contentType;
    std::string body;
};

class RecordingServer {
public:
    // Listens on 127.0.0.1 for the rest of the test program; answers 204 until told otherwise.
    RecordingServer();

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void answerWith(int status);
    // Runs before each answer, on the server's thread: what another request does while
    // this call is under way. Empty: nothing.
    void beforeAnswer(std::function<void(const RecordedRequest&)> hook);
    std::vector<RecordedRequest> requests() const;
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        int status = 204;
        std::vector<RecordedRequest> requests;
        std::function<void(const RecordedRequest&)> hook;
    };
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace wendal::test
