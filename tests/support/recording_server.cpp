/*
 * Serves HTTP on a background thread that stores each request and answers with the status set by
 * the test. The test's calls and the handler meet only in the shared State, under its mutex.
 */
#include "support/recording_server.hpp"

#include "support/test_client.hpp"

namespace wendal::test {

RecordingServer::RecordingServer() : state_(std::make_shared<State>()) {
    // The server thread outlives this object, so it holds the state itself.
    port_ = http::testing::startServer([state = state_](const http::Request& request) {
        RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                                 std::string(request[http::Field::authorization]),
                                 std::string(request[http::Field::content_type]), request.body()};
        std::function<void(const RecordedRequest&)> hook;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(recorded);
            // The hook is copied under the lock but runs without it, so it can call answerWith or
            // requests on this object without a deadlock.
            hook = state->hook;
        }
        if (hook) hook(recorded);
        // The status is read after the hook: a hook that calls answerWith(500) changes the answer
        // to this very request.
        std::lock_guard lock(state->mutex);
        return http::Response{static_cast<http::StatusCode>(state->status), request.version()};
    });
}

void RecordingServer::answerWith(int status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void RecordingServer::beforeAnswer(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void RecordingServer::clear() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

}  // namespace wendal::test
