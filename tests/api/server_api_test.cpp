// Listing, creating, changing and deleting servers through the management API.
#include "api/ui/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api_fixture.hpp"
#include "base/json_writer.hpp"
#include "database/pool.hpp"
#include "support/fixtures.hpp"
#include "support/silent_server.hpp"

namespace wendal {
namespace {

using test::ApiTest;
using test::HttpAnswer;
using test::makeClient;
using test::makeServer;

// Creating fails with this text too, so the POST and the PUT tests share it.
constexpr const char* kUpdateFailed = "Error while updating wendal servers";
constexpr const char* kDeleteFailed = "Error while deleting wendal server";
constexpr const char* kHasClients =
    "You cannot delete a wendal server that has clients connected to it. Please remove all clients first.";

// Adds nothing to ApiTest itself; ServerUpdate and ServerDelete build on it by storing a server
// before each test.
class ServerApi : public ApiTest {};

// Builds a complete answer body, line end included. The message goes in unescaped, so it must not
// hold quotes or backslashes.
std::string error(const std::string& message) { return R"({"message":")" + message + "\"}\n"; }
// Here inner is finished JSON, not text to be quoted: "{}" becomes "innerError":{}.
std::string error(const std::string& message, const std::string& inner) {
    return R"({"message":")" + message + R"(","innerError":)" + inner + "}\n";
}

TEST_F(ServerApi, ListIsAnArrayEvenWhenEmpty) {
    HttpAnswer empty = call("GET", "");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]\n");

    std::vector<WendalServer> stored = {makeServer("a", 51820), makeServer("b", 51821), makeServer("c<&>", 51822)};
    // By reference, so that an id set during the insert reaches stored, whose JSON is the
    // expectation below.
    for (auto& s : stored) ASSERT_TRUE(db.insert(s).ok());
    HttpAnswer three = call("GET", "");
    EXPECT_EQ(three.status, 200);
    auto listed = parse(three.body);
    ASSERT_EQ(listed.size(), 3u);
    // Ids and every member, private keys included; "<&>" escaped for HTML.
    std::string expected = toJson(stored);
    // Order is left to the next test; here both sides only need the same one.
    std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a["id"] < b["id"]; });
    // Both sides go through the same parser and writer, which evens out differences in escaping.
    // That is why the escaped name is then looked for in the raw body.
    EXPECT_EQ(listed.dump() + "\n", parse(expected).dump() + "\n");
    EXPECT_NE(three.body.find(R"(c\u003c\u0026\u003e)"), std::string::npos);
}

// A saved server keeps its place: PostgreSQL writes an updated row anew, so a list read
// without an order would move it to the end.
TEST_F(ServerApi, ListStaysInIdOrderAfterAnUpdate) {
    std::vector<WendalServer> stored = {makeServer("first", 51830), makeServer("second", 51831),
                                        makeServer("third", 51832)};
    for (auto& s : stored) ASSERT_TRUE(db.insert(s).ok());
    stored[0].endpoint = "moved.example.org";
    ASSERT_TRUE(db.update(stored[0]).ok());
    HttpAnswer listed = call("GET", "");
    ASSERT_EQ(listed.status, 200);
    // Compared byte for byte and without sorting: stored is in the order of insertion, so the
    // server just changed must still come first.
    EXPECT_EQ(listed.body, toJson(stored));
}

// The routes sit behind the authorization layer, as `serve` mounts them: a request without
// an accepted token reaches no handler.
TEST_F(ServerApi, RequestsWithoutAnAcceptedTokenAreRefused) {
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {{}, 401, "missing or malformed token\n"},
             {{{"Authorization", "Bearer other-token"}}, 401, "unauthorized\n"},
             {{{"Authorization", std::string("Bearer ") + test::kTestToken}}, 200, "[]\n"},
         }) {
        // Sends just the headers of the case, where call would not let a case choose its own. The
        // last case shows that the same route does answer once the token is right.
        HttpAnswer answer = test::httpRequest(api.port, "GET", test::kApiPrefix, c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(ServerApi, CreateStoresPushesAndAnswersTheRecordWithItsId) {
    // The id in the body is a decoy: the server must be stored under a different one, and the
    // answer must carry that one.
    HttpAnswer created = call("POST", "", R"({"name":"a","wireguardInterface":"wg0","id":77})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto rows = db.select<WendalServer>("select * from wendal_servers");
    // ASSERT, because front() on an empty vector is undefined.
    ASSERT_EQ(rows->size(), 1u);
    const WendalServer& stored = rows->front();
    EXPECT_NE(stored.id, 77);
    EXPECT_EQ(stored.name, "a");
    EXPECT_EQ(stored.mtu, 0);
    // Comparing the whole text also pins the order of the members, and that those the request left
    // out come back as zero or empty. The line end is a literal of its own because a raw string
    // would keep the backslash.
    EXPECT_EQ(created.body, R"({"id":)" + std::to_string(stored.id) +
                                R"(,"endpoint":"","mtu":0,"persistentKeepalive":0,"wireguardInterface":"wg0",)"
                                R"("listenPort":0,"address":"","publicKey":"","privateKey":"","name":"a"})" "\n");

    auto pushes = listener.requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].method, "PUT");
    EXPECT_EQ(pushes[0].target, pushPath(stored.id));
    EXPECT_EQ(pushes[0].authorization, std::string("Bearer ") + test::kConfigToken);
    // The push carries no configuration; the target alone tells the listener which server is
    // meant.
    EXPECT_EQ(pushes[0].body, "");
    // Creating a server is not announced to Quorvel, unlike changing one.
    EXPECT_TRUE(quorvel.requests().empty());
}

TEST_F(ServerApi, CreateRefusalsStoreAndPushNothing) {
    WendalServer existing = makeServer("x");
    ASSERT_TRUE(db.insert(existing).ok());
    struct Case {
        std::string body;
        std::string inner;  // exact "innerError", or "" when checked below
    };
    // Offset counts the bytes read up to the failure. In {"mtu":"1420"} the brace, the key and the
    // colon take 7 bytes and the quoted value 6, so a value of the wrong type is reported at 13,
    // its end. An array is reported at its opening bracket, hence 1, and with no field name. Text
    // that ends early gives an empty object without an offset.
    for (const auto& c : std::vector<Case>{
             {"", "{}"},
             {"   ", "{}"},
             {R"({"name":"a")", "{}"},  // ends early
             {"{x", R"({"Offset":2})"},
             {R"({"mtu":"1420"})", R"({"Value":"string","Type":{},"Offset":13,"Struct":"WendalServer","Field":"mtu"})"},
             {R"({"listenPort":70000})", R"({"Value":"number 70000","Type":{},"Offset":19,"Struct":"WendalServer","Field":"listenPort"})"},
             {R"({"mtu":99999999999999999999})", R"({"Value":"number 99999999999999999999","Type":{},"Offset":27,"Struct":"WendalServer","Field":"mtu"})"},
             {R"([])", R"({"Value":"array","Type":{},"Offset":1,"Struct":"","Field":""})"},
             {R"({"name":"n","wireguardInterface":")" + existing.wireguardInterface + "\"}", ""},
         }) {
        HttpAnswer answer = call("POST", "", c.body);
        EXPECT_EQ(answer.status, 500) << c.body;
        // The last case, which takes the interface of the existing server, gets past the decoder
        // and fails in the database. Its error has many fields, so the telling ones are checked
        // one by one.
        if (!c.inner.empty()) {
            EXPECT_EQ(answer.body, error(kUpdateFailed, c.inner)) << c.body;
            continue;
        }
        auto body = parse(answer.body);
        EXPECT_EQ(body["message"], kUpdateFailed);
        EXPECT_EQ(body["innerError"].size(), 18u);  // every field of the server's error message
        // PostgreSQL's code for a unique violation.
        EXPECT_EQ(body["innerError"]["Code"], "23505");
        EXPECT_EQ(body["innerError"]["Severity"], "ERROR");
        EXPECT_EQ(body["innerError"]["TableName"], "wendal_servers");
        EXPECT_EQ(body["innerError"]["ConstraintName"], "wendal_servers_wireguard_interface_key");
        EXPECT_EQ(body["innerError"]["Message"],
                  "duplicate key value violates unique constraint \"wendal_servers_wireguard_interface_key\"");
    }
    // The one row is the server stored at the start.
    EXPECT_EQ(count("wendal_servers"), 1);
    EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ServerApi, CreateWhosePushFailsKeepsTheServer) {
    // The row is stored before the push and is not taken back when the push fails. An unwelcome
    // status leaves innerError empty, as there is no transport error to report.
    listener.answerWith(500);
    HttpAnswer answer = call("POST", "", R"({"name":"a","wireguardInterface":"wg0"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, error("Failed to write wireguard config", "{}"));
    EXPECT_EQ(count("wendal_servers"), 1);

    // Nobody listening: the failure is the transport's, the server stays all the same.
    apiui::OutgoingSettings closed = outgoing();
    closed.push.address = "127.0.0.1:" + std::to_string(test::freePort());
    // A second instance of the API on the same database, so its rows show up in the count below.
    // It differs in the push address alone.
    test::ApiInstance unheard{tdb.prepared(), closed};
    // Needs an interface of its own: wg0 still belongs to the server kept above, and a duplicate
    // would fail in the database before any push is tried.
    answer = unheard.call("POST", "", R"({"name":"b","wireguardInterface":"wg1","address":"b","listenPort":1})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(parse(answer.body)["message"], "Failed to write wireguard config");
    EXPECT_EQ(count("wendal_servers"), 2);
}

// Stores a server before each test and keeps its path. The insert has to come before the path is
// built, since the path holds the stored id.
class ServerUpdate : public ServerApi {
protected:
    void SetUp() override {
        ServerApi::SetUp();
        ASSERT_TRUE(db.insert(server).ok());
        path = "/" + std::to_string(server.id);
    }
    // Reads the row afresh on each call. The first value() unwraps the outcome of the query, the
    // second the row, which may be absent.
    WendalServer stored() { return db.get<WendalServer>(server.id).value().value(); }
    WendalServer server = makeServer("u");
    std::string path;
};

TEST_F(ServerUpdate, BodyReplacesTheServerNamedByThePath) {
    // The id 9 in the body must lose to the id in the path, and "NAME" must reach the name member
    // although its case differs.
    HttpAnswer answer = call("PUT", path, R"({"id":9,"NAME":"renamed","wireguardInterface":"wg-new","mtu":1380})");
    ASSERT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(answer.body, "");
    // Starts from an empty record rather than from server, so that an old value surviving the
    // update would show up as a difference.
    WendalServer expected;
    expected.id = server.id;
    expected.name = "renamed";
    expected.wireguardInterface = "wg-new";
    expected.mtu = 1380;
    EXPECT_EQ(stored(), expected);  // missing members are stored as zero values

    auto pushes = listener.requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].target, pushPath(server.id));
    auto notes = quorvel.requests();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].method, "PUT");
    EXPECT_EQ(notes[0].target, "/api/wendal/config/change");
    EXPECT_EQ(notes[0].authorization, std::string("Bearer ") + test::kQuorvelToken);
    EXPECT_EQ(notes[0].body, R"({"wendalServerId":)" + std::to_string(server.id) + "}\n");
}

TEST_F(ServerUpdate, RefusalsLeaveTheServerAlone) {
    struct Case {
        std::string path, body;
        int status;
        std::string answer;
    };
    // Each case has to fail before anything is stored, pushed or announced, as the checks after
    // the loop cover all of them together. A path that is not a whole number, or is too large for
    // one, is refused with the text quoted in Num. In the mtu case the unknown member "enabled" is
    // skipped, and the offset is the end of the second true: 22 bytes up to the colon and 4 for
    // the value make 26. An unknown id gives 404 without innerError.
    for (const auto& c : std::vector<Case>{
             {"/abc", "{}", 500, error(kUpdateFailed, R"({"Func":"Atoi","Num":"abc","Err":{}})")},
             {"/99999999999999999999", "{}", 500,
              error(kUpdateFailed, R"({"Func":"Atoi","Num":"99999999999999999999","Err":{}})")},
             {"/1.0", "{}", 500, error(kUpdateFailed, R"({"Func":"Atoi","Num":"1.0","Err":{}})")},
             {path, "null", 500, ""},
             {path, " null {\"name\":\"x\"}", 500, ""},
             {path, "", 500, error(kUpdateFailed, "{}")},
             {path, R"({"enabled":true,"mtu":true})", 500,
              error(kUpdateFailed, R"({"Value":"bool","Type":{},"Offset":26,"Struct":"WendalServer","Field":"mtu"})")},
             {"/999999", R"({"name":"ghost","wireguardInterface":"wg-ghost"})", 404, error(kUpdateFailed)},
         }) {
        HttpAnswer answer = call("PUT", c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
        }
        // For the two null bodies, whose expected answer is left empty, this is the only check of
        // the text.
        EXPECT_EQ(parse(answer.body)["message"], kUpdateFailed);
    }
    EXPECT_EQ(stored(), server);
    EXPECT_EQ(count("wendal_servers"), 1);
    EXPECT_TRUE(listener.requests().empty());
    EXPECT_TRUE(quorvel.requests().empty());
}

TEST_F(ServerUpdate, DuplicateInterfaceIsADatabaseFailure) {
    WendalServer other = makeServer("other", 51900);
    ASSERT_TRUE(db.insert(other).ok());
    // Takes the interface name of the other server, so the update runs into the unique constraint,
    // and the row must keep its old values.
    HttpAnswer answer = call("PUT", path, R"({"wireguardInterface":")" + other.wireguardInterface + "\"}");
    EXPECT_EQ(answer.status, 500);
    auto body = parse(answer.body);
    EXPECT_EQ(body["message"], kUpdateFailed);
    EXPECT_EQ(body["innerError"]["Code"], "23505");
    EXPECT_EQ(stored(), server);
}

TEST_F(ServerUpdate, FailuresAfterTheStoreKeepTheChange) {
    struct Case {
        int listenerStatus, quorvelStatus;
        int status;
        std::string message;
        size_t notifications;
    };
    int round = 0;
    // A push counts as done with 204; 200 fails just as 500 does. A failed push ends the request
    // before Quorvel is called, hence 0 notifications in the first two rounds and 1 in the others.
    for (const auto& c : std::vector<Case>{
             {500, 202, 500, "Failed to write wireguard config", 0},
             {200, 202, 500, "Failed to write wireguard config", 0},
             {204, 500, 204, "", 1},  // any answer of Quorvel to a server change will do
             {204, 202, 204, "", 1},
         }) {
        listener.answerWith(c.listenerStatus);
        quorvel.answerWith(c.quorvelStatus);
        // Forgets the requests of the round before, so that the counts below are per round. The
        // status set above stays in force.
        listener.clear();
        quorvel.clear();
        // A new name in each round, so that finding it in the row proves this round's store and
        // not an earlier one.
        std::string name = "name " + std::to_string(++round);
        // The interface is left out and therefore stored empty, which clashes with nothing while
        // there is a single server.
        HttpAnswer answer = call("PUT", path, R"({"name":")" + name + "\"}");
        EXPECT_EQ(answer.status, c.status) << name;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.body, error(c.message, "{}")) << name;
        }
        EXPECT_EQ(stored().name, name);
        EXPECT_EQ(listener.requests().size(), 1u);
        EXPECT_EQ(quorvel.requests().size(), c.notifications) << name;
    }

    // Quorvel unreachable: pushed and stored, then 500.
    apiui::OutgoingSettings closed = outgoing();
    closed.quorvel.server = "http://127.0.0.1:" + std::to_string(test::freePort());
    // Pushes still go to the listener, which keeps answering 204 from the last round. Only the
    // notification can fail here.
    test::ApiInstance unheard{tdb.prepared(), closed};
    listener.clear();
    HttpAnswer answer = unheard.call("PUT", path, R"({"name":"unheard"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(parse(answer.body)["message"], "Failed to notify quorvel");
    EXPECT_EQ(stored().name, "unheard");
    EXPECT_EQ(listener.requests().size(), 1u);
}

// Stores a server to delete before each test. As in ServerUpdate, the insert comes first because
// the path holds the stored id.
class ServerDelete : public ServerApi {
protected:
    void SetUp() override {
        ServerApi::SetUp();
        ASSERT_TRUE(db.insert(server).ok());
        path = "/" + std::to_string(server.id);
    }
    WendalServer server = makeServer("d");
    std::string path;
};

TEST_F(ServerDelete, RemovesConfigurationThenRow) {
    HttpAnswer answer = call("DELETE", path);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    // The header is sent although a 204 has no body.
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    EXPECT_EQ(count("wendal_servers"), 0);
    auto pushes = listener.requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].method, "DELETE");
    EXPECT_EQ(pushes[0].target, pushPath(server.id));
    EXPECT_EQ(pushes[0].authorization, std::string("Bearer ") + test::kConfigToken);
    // Deleting, like creating, is not announced to Quorvel.
    EXPECT_TRUE(quorvel.requests().empty());
}

TEST_F(ServerDelete, RefusalsKeepTheServer) {
    Client client = makeClient(server.id, "7");
    struct Case {
        std::string path;
        bool withClient;
        int listenerStatus;
        int status;
        std::string answer;      // exact, or "" to check the database failure below
        std::string sqlState;
    };
    const std::string hasClients = kHasClients;
    // A server with clients is refused before the listener is asked. Unlike in an update, a bad id
    // is refused by the database itself: 22P02 is PostgreSQL's code for text that is not a valid
    // number, 22003 for a number out of range.
    for (const auto& c : std::vector<Case>{
             {path, true, 204, 409, error(hasClients), ""},
             {path, false, 500, 500, error("Failed to delete wireguard config", "{}"), ""},
             {path, false, 200, 500, error("Failed to delete wireguard config", "{}"), ""},
             {"/999999", false, 204, 404, error(kDeleteFailed), ""},
             {"/abc", false, 204, 500, "", "22P02"},
             {"/99999999999999999999", false, 204, 500, "", "22003"},
         }) {
        if (c.withClient) {
            ASSERT_TRUE(db.insert(client).ok());
        }
        listener.answerWith(c.listenerStatus);
        listener.clear();
        HttpAnswer answer = call("DELETE", c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer) << c.path;
        } else {
            auto body = parse(answer.body);
            EXPECT_EQ(body["message"], kDeleteFailed);
            EXPECT_EQ(body["innerError"]["Code"], c.sqlState);
        }
        // A push is expected just where the listener refused the removal. Those cases are the ones
        // with status 500 and "wireguard" in the answer; "/abc" has status 500 too, but its answer
        // is left empty, so it counts 0.
        size_t pushes = c.status == 500 && c.answer.find("wireguard") != std::string::npos ? 1 : 0;
        EXPECT_EQ(listener.requests().size(), pushes) << c.path;
        EXPECT_EQ(count("wendal_servers"), 1);
        if (c.withClient) {
            EXPECT_EQ(count("clients"), 1);
            // Otherwise the client would make the next cases end in 409 before they reach what
            // they test.
            ASSERT_TRUE(db.exec("delete from clients").ok());
        }
    }
}

// Another operator adds a client while the listener takes the interface down: the server
// and its new client stay, and the interface is brought back.
TEST_F(ServerDelete, AClientCreatedDuringTheRemovalKeepsTheServer) {
    struct Case {
        int restoreStatus;
        int status;
        std::string answer;
    };
    // When the restoring push works, the answer names the client as the reason. When it fails,
    // that failure is reported instead, since the interface is then still down.
    for (const auto& c : std::vector<Case>{
             {204, 409, error(kHasClients)},
             {500, 500, error("Failed to write wireguard config", "{}")},
         }) {
        SCOPED_TRACE(c.restoreStatus);
        // Removes the client of the round before. With it in place the request would be refused at
        // once, without the DELETE push this test hooks into.
        ASSERT_TRUE(db.exec("delete from clients").ok());
        listener.clear();
        listener.answerWith(204);
        Client late = makeClient(server.id, "8");
        // Runs while the listener holds back its answer, so the client arrives after the service
        // has looked for clients and before it deletes the row.
        listener.beforeAnswer([&](const test::RecordedRequest& request) {
            if (request.method == "DELETE") {
                EXPECT_TRUE(db.insert(late).ok());
            }
            // The DELETE has to succeed with the 204 set above, so the status for the restoring
            // push is switched only when that push arrives.
            if (request.method == "PUT") listener.answerWith(c.restoreStatus);
        });
        HttpAnswer answer = call("DELETE", path);
        // The hook refers to variables of this round and must not outlive them.
        listener.beforeAnswer({});

        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(count("wendal_servers"), 1);
        EXPECT_EQ(count("clients"), 1);
        std::vector<std::string> pushes;
        for (const auto& push : listener.requests()) pushes.push_back(push.method + " " + push.target);
        // The order matters: the interface is first taken down, then brought back.
        EXPECT_EQ(pushes, (std::vector<std::string>{"DELETE " + pushPath(server.id), "PUT " + pushPath(server.id)}));
    }
}

// The client is stored by a transaction that is still under way when the server's row is
// deleted: its foreign key check has passed, its commit comes while the delete waits. The
// client stays, with its server.
TEST_F(ServerDelete, AClientCommittedWhileTheRowIsDeletedKeepsTheServer) {
    auto pool = Pool::create(tdb.url());
    ASSERT_TRUE(pool.ok());
    // The transaction needs one session for begin, insert and commit, separate from that of the
    // service.
    auto other = (*pool)->lease();
    ASSERT_TRUE(other.ok());
    std::thread committer;
    listener.answerWith(204);
    listener.beforeAnswer([&](const test::RecordedRequest& request) {
        // The restoring PUT comes through this hook as well. Without this line it would begin a
        // second transaction and assign to a thread not yet joined, which ends the program.
        if (request.method != "DELETE") return;
        ASSERT_TRUE(other->run("begin").ok());
        // The foreign key check locks the server's row until the transaction ends. A delete of
        // that row has to wait for it.
        ASSERT_TRUE(other->run("insert into clients (wendal_server_id, name) values ($1, 'late')", {server.id}).ok());
        // Commits once the service's session waits for a lock: only the uncommitted
        // client's hold on the server's row can make it wait.
        committer = std::thread([&] {
            // Looks up to 1000 times with pauses of 10 ms, about 10 seconds, and then commits in
            // any case, so a delete that never waits makes the test fail rather than hang.
            for (int i = 0; i < 1000; ++i) {
                // Asked through db, as the other session is in the middle of its transaction. The
                // filter on the database leaves out waits in others on the same PostgreSQL server.
                auto waiting = db.selectInt(
                    "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = "
                    "'Lock'");
                if (!waiting.ok() || *waiting > 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(other->run("commit").ok());
        });
    });
    // The delete waits for the commit, then finds the new client referring to the row and is
    // refused by the foreign key. The service turns that into the same 409 as for a client it sees
    // beforehand, after restoring the interface.
    HttpAnswer answer = call("DELETE", path);
    listener.beforeAnswer({});
    // Joined before the checks, so that the commit is done when the clients are counted, and
    // because a thread still joinable when destroyed ends the program.
    committer.join();

    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, error(kHasClients));
    EXPECT_EQ(count("wendal_servers"), 1);
    EXPECT_EQ(count("clients"), 1);
    std::vector<std::string> pushes;
    for (const auto& push : listener.requests()) pushes.push_back(push.method + " " + push.target);
    EXPECT_EQ(pushes, (std::vector<std::string>{"DELETE " + pushPath(server.id), "PUT " + pushPath(server.id)}));
}

// A listener or Quorvel that takes the connection and never answers: the request ends at
// the call's limit with the same answer as for a refused call, the change kept.
TEST_F(ServerApi, UnansweredCallsEndTheRequestAtTheirLimit) {
    using namespace std::chrono_literals;
    WendalServer kept = makeServer("kept");
    ASSERT_TRUE(db.insert(kept).ok());
    const std::string keptPath = "/" + std::to_string(kept.id);
    struct Case {
        const char* silentVariable;
        std::string method, path, body;
        std::string message, op, urlPath;
    };
    // The order of the cases counts: the DELETE fails at the listener and so leaves the kept
    // server for the PUT after it. That PUT sends the server's own values, and its push goes to
    // the ordinary listener, so that it gets as far as Quorvel.
    for (const auto& c : std::vector<Case>{
             {"CONFIG_ADDRESS", "POST", "", toJson(makeServer("new", 51900)), "Failed to write wireguard config", "Put",
              "/api/config/"},
             {"CONFIG_ADDRESS", "DELETE", keptPath, "", "Failed to delete wireguard config", "Delete",
              "/api/config/" + std::to_string(kept.id)},
             {"QUORVEL_SERVER", "PUT", keptPath, toJson(kept), "Failed to notify quorvel", "Put",
              "/api/wendal/config/change"},
         }) {
        SCOPED_TRACE(c.method);
        test::SilentServer silent;
        const std::string address = silent.address();
        apiui::OutgoingSettings silenced = outgoing();
        // The name is compared here only to choose which of the two addresses is replaced.
        if (std::string(c.silentVariable) == "QUORVEL_SERVER") silenced.quorvel.server = "http://" + address;
        else silenced.push.address = address;
        // Limits of 300 ms against a wait of 10 s leave room for a slow machine, while a call
        // without a limit still stands out.
        test::ApiInstance quick{tdb.prepared(), silenced, {.push = 300ms, .notify = 300ms}};
        // A thread of its own lets this one time the call and stop the silent server. With a
        // deferred launch wait_for would never report ready.
        auto pending = std::async(std::launch::async, [&] { return quick.call(c.method, c.path, c.body); });
        bool ended = pending.wait_for(10s) == std::future_status::ready;
        silent.stop();  // ends a call without a limit too, so that a failure here cannot hang the run
        HttpAnswer answer = pending.get();

        EXPECT_TRUE(ended);
        EXPECT_EQ(answer.status, 500);
        auto body = parse(answer.body);
        EXPECT_EQ(body["message"], c.message);
        EXPECT_EQ(body["innerError"]["Op"], c.op);
        // rfind from position 0 tests for a prefix. The created server's id is not known here, so
        // for the POST the URL is checked only up to it.
        EXPECT_EQ(body["innerError"]["URL"].get<std::string>().rfind("http://" + address + c.urlPath, 0), 0u)
            << answer.body;
    }
    EXPECT_EQ(count("wendal_servers"), 2);  // created, and kept
}

}  // namespace
}  // namespace wendal
