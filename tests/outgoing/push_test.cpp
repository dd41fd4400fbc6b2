// The config push and the Quorvel notifications against recording stand-ins over
// loopback, for the answers the real services do not give on demand.
#include "api/ui/config_push.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "api/ui/error_response.hpp"
#include "quorvel/quorvel.hpp"
#include "support/process.hpp"
#include "support/silent_server.hpp"
#include "web_standin.hpp"

namespace wendal {
namespace {

// The handler copies each value into a plain string, so a record outlives its request. A header
// the request did not carry is recorded as an empty string, so it looks the same as one sent
// empty.
struct Recorded {
    std::string method, target, authorization, contentType, accept, body;
};

// Records every request and answers with the status the test sets.
class RecordingStandin {
public:
    // The handler captures its own shared pointer to the state rather than this. It copies state_,
    // so that member must be initialised before server_.
    RecordingStandin()
        : state_(std::make_shared<State>()), server_([state = state_](const http::Request& request) {
              // One lock covers both the recording and the reading of status, so a test may call
              // answerWith or requests while a request is being handled.
              std::lock_guard lock(state->mutex);
              // The values follow the field order of Recorded. All six are strings, so a swapped
              // pair would still compile and only the assertions would show it.
              state->requests.push_back({std::string(request.method_string()), std::string(request.target()),
                                         std::string(request[http::Field::authorization]),
                                         std::string(request[http::Field::content_type]),
                                         std::string(request[http::Field::accept]), request.body()});
              // Beast writes the HTTP version as one number, 11 for HTTP/1.1. The cast lets a test
              // choose a plain integer as status, and the body stays empty.
              return http::Response{static_cast<http::StatusCode>(state->status), 11};
          }) {}

    // The status holds for every later request until the next call, not just for one.
    void answerWith(int status) {
        std::lock_guard lock(state_->mutex);
        state_->status = status;
    }
    // Returns a copy taken under the lock, in the order the requests were handled, so indexing it
    // stays valid while more arrive.
    std::vector<Recorded> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    std::string hostPort() const { return server_.hostPort(); }
    int connections() const { return server_.connections(); }

private:
    struct State {
        std::mutex mutex;
        // 204 is the answer the config push counts as success, so PushTest needs no setup;
        // QuorvelTest replaces it with 202.
        int status = 204;
        std::vector<Recorded> requests;
    };
    // Declared before server_ because members are initialised in declaration order and the handler
    // copies this pointer.
    std::shared_ptr<State> state_;
    test::WebStandin server_;
};

// The name is filled in so that the exact comparisons of targets and bodies would reveal it if it
// were ever sent.
WendalServer serverWithId(int64_t id) {
    WendalServer s;
    s.id = id;
    s.name = "not sent";
    return s;
}

// Needs a failed status, since it takes the error out of it. The 500 and the message "m" are fixed
// fillers; what varies between tests is the innerError part of the JSON.
std::string innerErrorOf(const Status& status) {
    return apiui::errorResponse(http::StatusCode::internal_server_error, "m", &status.error()).body();
}

class PushTest : public ::testing::Test {
protected:
    // The wrappers read the push member on each call, so a test can change push.address between
    // two calls and the next one uses it.
    Status writeConfig(const WendalServer& server) { return apiui::writeConfig(client, push, server); }
    Status deleteConfig(const WendalServer& server) { return apiui::deleteConfig(client, push, server); }

    // Must come before push, whose initialiser asks it for its address.
    RecordingStandin listener;
    // The slash in the token shows that it reaches the Authorization header unescaped.
    apiui::PushSettings push{listener.hostPort(), "t0k/en"};
    http::HttpClient client{{}};
};

TEST_F(PushTest, PutAndDeleteNameTheServerAndCarryTheToken) {
    ASSERT_TRUE(writeConfig(serverWithId(7)).ok());
    // A negative id goes into the path with its sign, giving /api/config/-3.
    ASSERT_TRUE(deleteConfig(serverWithId(-3)).ok());
    auto sent = listener.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].target, "/api/config/7");
    EXPECT_EQ(sent[0].authorization, "Bearer t0k/en");
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].contentType, "");
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(sent[1].target, "/api/config/-3");
}

TEST_F(PushTest, OnlyNoContentIsSuccess) {
    // Other 2xx answers count as failures too, and a 301 is reported like any other unexpected
    // status.
    for (int status : {200, 201, 202, 301, 401, 404, 500}) {
        listener.answerWith(status);
        // Both calls run while the list is built, before the first pass of the loop body, so they
        // meet the same status.
        for (Status result : {writeConfig(serverWithId(7)), deleteConfig(serverWithId(7))}) {
            ASSERT_FALSE(result.ok()) << status;
            EXPECT_EQ(result.error().message, "unexpected status code: " + std::to_string(status));
            // An unexpected status leaves innerError an empty object, while a transport failure
            // fills it with Op, URL and Err.
            EXPECT_EQ(innerErrorOf(result), "{\"message\":\"m\",\"innerError\":{}}\n");
        }
    }
}

TEST_F(PushTest, NoAnswerFailsWithTheTransportText) {
    // Nothing is expected to listen on this port, so the connection is refused at once instead of
    // timing out.
    const std::string closed = "127.0.0.1:" + std::to_string(test::freePort());
    push.address = closed;
    Status refused = writeConfig(serverWithId(7));
    ASSERT_FALSE(refused.ok());
    const std::string url = "http://" + closed + "/api/config/7";
    // A result of 0 from rfind with position 0 means "starts with". Only the beginning is
    // compared, because the rest of the transport's text is not fixed here.
    EXPECT_EQ(refused.error().message.rfind("Put \"" + url + "\": Failed to connect", 0), 0u) << refused.error().message;
    EXPECT_EQ(innerErrorOf(refused), "{\"message\":\"m\",\"innerError\":{\"Op\":\"Put\",\"URL\":\"" + url + "\",\"Err\":{}}}\n");

    Status deleted = deleteConfig(serverWithId(7));
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message.rfind("Delete \"" + url + "\": ", 0), 0u);

    push.address = "";
    Status unset = writeConfig(serverWithId(7));
    ASSERT_FALSE(unset.ok());
    EXPECT_EQ(unset.error().message.rfind("Put \"http:///api/config/7\": ", 0), 0u) << unset.error().message;
}

TEST_F(PushTest, SharedClientReusesConnectionsFromManyThreads) {
    // Calls made one after another must all travel over a single kept connection.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writeConfig(serverWithId(i)).ok());
    EXPECT_EQ(listener.connections(), 1);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads send ten requests each, which with the five above makes the 85 expected below.
    // Ids do not collide between threads: t = 3 and i = 4 give 304.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, &failures, t] {
            // Failures are counted instead of asserted here, because a fatal assertion would only
            // leave this lambda and not the test.
            for (int i = 0; i < 10; ++i)
                if (!writeConfig(serverWithId(t * 100 + i)).ok()) ++failures;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(listener.requests().size(), 85u);
    // An upper bound: the connection kept from the first part plus at most one for each of the
    // eight threads.
    EXPECT_LE(listener.connections(), 9);
}

class QuorvelTest : public ::testing::Test {
protected:
    void SetUp() override { quorvel.answerWith(202); }
    void setBase(const std::string& base) { settings.server = base; }
    // The namespace prefix is required: without it the name would find this member function first.
    Status NotifyServerChange(const WendalServer& server) { return quorvel::NotifyServerChange(client, settings, server); }
    Status NotifyClientChange(const Client& c) { return quorvel::NotifyClientChange(client, settings, c); }

    static Client clientOf(int64_t serverId, int64_t id) {
        Client c;
        c.id = id;
        c.wendalServerId = serverId;
        c.name = "not sent";
        return c;
    }
    // Sharing its name with the namespace is harmless, as a name before :: is looked up only among
    // namespaces, types and templates.
    RecordingStandin quorvel;
    quorvel::Settings settings{"http://" + quorvel.hostPort(), "q-token"};
    http::HttpClient client{{}};
};

TEST_F(QuorvelTest, ChangeBodiesAndHeaders) {
    ASSERT_TRUE(NotifyClientChange(clientOf(3, 12)).ok());
    ASSERT_TRUE(NotifyServerChange(serverWithId(3)).ok());
    auto sent = quorvel.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const Recorded& r : sent) {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.target, "/api/wendal/config/change");
        EXPECT_EQ(r.authorization, "Bearer q-token");
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.accept, "application/json");
    }
    EXPECT_EQ(sent[0].body, "{\"wendalServerId\":3,\"wendalClientId\":12}\n");
    // A server change leaves wendalClientId out altogether rather than sending null or 0.
    EXPECT_EQ(sent[1].body, "{\"wendalServerId\":3}\n");

    // The base is used as configured.
    setBase("http://" + quorvel.hostPort() + "/");
    // The base's trailing slash and the path's leading one are both kept, hence the double slash
    // in the target.
    ASSERT_TRUE(NotifyServerChange(serverWithId(4)).ok());
    EXPECT_EQ(quorvel.requests().back().target, "//api/wendal/config/change");
}

TEST_F(QuorvelTest, ClientChangeNeedsAcceptedServerChangeTakesAnyAnswer) {
    for (int status : {200, 204, 400, 500}) {
        quorvel.answerWith(status);
        // This local hides the fixture's HTTP client only inside the loop; the wrapper methods go
        // on using the member.
        Status client = NotifyClientChange(clientOf(3, 12));
        ASSERT_FALSE(client.ok()) << status;
        EXPECT_EQ(client.error().message, "unexpected status code: " + std::to_string(status));
        // For a server change even a 500 is success. Only a call that gets no answer fails, as the
        // next test shows.
        EXPECT_TRUE(NotifyServerChange(serverWithId(3)).ok()) << status;
    }
}

TEST_F(QuorvelTest, UnreachableOrUnsetFails) {
    // With the empty base the URL is just /api/wendal/config/change, and the error must still
    // quote it.
    for (const std::string& base : {"http://127.0.0.1:" + std::to_string(test::freePort()), std::string()}) {
        setBase(base);
        const std::string url = base + "/api/wendal/config/change";
        for (Status result : {NotifyServerChange(serverWithId(3)), NotifyClientChange(clientOf(3, 1))}) {
            ASSERT_FALSE(result.ok()) << base;
            EXPECT_EQ(result.error().message.rfind("Put \"" + url + "\": ", 0), 0u) << result.error().message;
            const auto* detail = result.error().as<http::RequestError>();
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(detail->url, url);
        }
    }
    EXPECT_TRUE(quorvel.requests().empty());

    // A base that cannot form a request at all.
    setBase("http://quorvel\n.example");
    // The line break in the host stops the request while it is being built, so the operation is
    // "parse" and not "Put".
    Result<http::ClientRequest> bad = quorvel::getQuorvelApiRequest(settings, "api/wendal/config/change", "{}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().as<http::RequestError>()->op, "parse");
}

// A listener or Quorvel that takes the connection and never answers: each call gives up at
// its limit with the transport's text, the same failure as a refused connection.
TEST(Unanswered, PushAndNotificationsGiveUpAtTheirLimit) {
    using namespace std::chrono_literals;
    constexpr auto kLimit = 300ms;
    Client client;
    client.id = 12;
    client.wendalServerId = 3;
    http::HttpClient sender{{}};
    // The lambdas below capture push and settings by reference, so the addresses set inside the
    // loop are the ones they use.
    apiui::PushSettings push;
    quorvel::Settings settings;
    struct Case {
        const char* name;
        std::string path;
        std::function<Status()> call;
    };
    for (const Case& c : std::vector<Case>{
             {"writeConfig", "/api/config/7", [&] { return apiui::writeConfig(sender, push, serverWithId(7), kLimit); }},
             {"deleteConfig", "/api/config/7", [&] { return apiui::deleteConfig(sender, push, serverWithId(7), kLimit); }},
             {"NotifyServerChange", "/api/wendal/config/change",
              [&] { return quorvel::NotifyServerChange(sender, settings, serverWithId(3), kLimit); }},
             {"NotifyClientChange", "/api/wendal/config/change",
              [&] { return quorvel::NotifyClientChange(sender, settings, client, kLimit); }},
         }) {
        SCOPED_TRACE(c.name);
        test::SilentServer silent;
        push.address = silent.address();
        settings.server = "http://" + silent.address();
        // The async policy forces a separate thread. A deferred call would never be reported as
        // ready by wait_for.
        auto pending = std::async(std::launch::async, c.call);
        // The ten extra seconds, 10.3 in total, leave room for a slow machine while still telling
        // a limited call from an endless one.
        bool ended = pending.wait_for(kLimit + 10s) == std::future_status::ready;
        silent.stop();  // ends a call without a limit too, so that a failure here cannot hang the run
        Status result = pending.get();

        EXPECT_TRUE(ended);
        ASSERT_FALSE(result.ok());
        // The expected verb is derived from the case's name, so renaming "deleteConfig" above
        // would break this check.
        const std::string method = std::string(c.name) == "deleteConfig" ? "Delete" : "Put";
        const std::string url = "http://" + silent.address() + c.path;
        EXPECT_EQ(result.error().message.rfind(method + " \"" + url + "\": Operation timed out", 0), 0u)
            << result.error().message;
        EXPECT_EQ(innerErrorOf(result),
                  "{\"message\":\"m\",\"innerError\":{\"Op\":\"" + method + "\",\"URL\":\"" + url + "\",\"Err\":{}}}\n");
    }
}

}  // namespace
}  // namespace wendal
