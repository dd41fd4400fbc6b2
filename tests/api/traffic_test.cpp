// The traffic history against a fresh database: the sampler fed by a stand-in agent whose
// counters the test sets, the partitions it keeps, and the traffic route.
#include "traffic/sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "api_fixture.hpp"
#include "base/json_writer.hpp"
#include "database/traffic_statements.hpp"
#include "support/fixtures.hpp"
#include "traffic/traffic_store.hpp"

namespace wendal {
namespace {

using test::HttpAnswer;
using test::makeClient;
using test::makeServer;
using traffic::kDay;
using Bytes = std::pair<int64_t, int64_t>;  // received, sent

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The host agent's status route with the peers the test sets; a server without an entry
// is answered 500, as the agent answers for a device it cannot read.
class StandinAgent {
public:
    StandinAgent() {
        port_ = http::testing::startServer([state = state_](const http::Request& request) {
            std::lock_guard lock(state->mutex);
            http::Response response{http::StatusCode::internal_server_error, 11};
            const std::string target(request.target());
            const std::string prefix = "/api/status/";
            if (target.rfind(prefix, 0) != 0) return response;
            auto found = state->peers.find(std::stoll(target.substr(prefix.size())));
            if (found == state->peers.end()) return response;
            JsonWriter w;
            w.beginObject().key("wireguardInterface").value("wg0").key("up").value(true);
            w.key("activeState").value("active").key("peers").beginArray();
            for (const auto& [key, counters] : found->second) {
                w.beginObject().key("publicKey").value(key).key("endpoint").value("").key("latestHandshake").value(0);
                w.key("receivedBytes").value(counters.first).key("sentBytes").value(counters.second);
                w.key("allowedIps").beginArray().endArray().endObject();
            }
            w.endArray().endObject().finish();
            response.result(http::StatusCode::ok);
            response.body() = w.take();
            return response;
        });
    }

    // public key -> received and sent
    using Peers = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    void report(int64_t serverId, Peers peers) {
        std::lock_guard lock(state_->mutex);
        state_->peers[serverId] = std::move(peers);
    }
    void fail(int64_t serverId) {
        std::lock_guard lock(state_->mutex);
        state_->peers.erase(serverId);
    }
    apiui::PushSettings settings() const { return {"127.0.0.1:" + std::to_string(port_), "agent-token"}; }

private:
    struct State {
        std::mutex mutex;
        std::map<int64_t, Peers> peers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    uint16_t port_ = 0;
};

class TrafficTest : public test::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_TRUE(db.insert(server, other).ok());
    }

    std::unique_ptr<traffic::Sampler> sampler(DbMap& store, const std::string& name = "one") {
        return std::make_unique<traffic::Sampler>(store, agent.settings(), traffic::SamplerSettings{}, name);
    }

    // Everything stored for the client, over all buckets: received and sent.
    std::pair<int64_t, int64_t> stored(int64_t clientId) {
        const std::string id = std::to_string(clientId);
        return {db.selectInt("select coalesce(sum(received_bytes), 0) from client_traffic_5m where client_id = " + id)
                    .value(),
                db.selectInt("select coalesce(sum(sent_bytes), 0) from client_traffic_5m where client_id = " + id)
                    .value()};
    }

    int64_t rounds() { return db.selectInt("select rounds from traffic_sampler_state").value(); }

    StandinAgent agent;
    WendalServer server = makeServer("traffic", 51830);
    WendalServer other = makeServer("other", 51831);
};

TEST_F(TrafficTest, DeltasFromTheAgentsCountersAcrossResetsAndOutages) {
    Client a = makeClient(server.id, "2"), b = makeClient(server.id, "3"), c = makeClient(server.id, "4");
    ASSERT_TRUE(db.insert(a, b, c).ok());
    auto one = sampler(db);
    const auto round = [&](const char* what) { ASSERT_TRUE(one->tick()) << what; };

    // The first read of a server takes its counters as the start: they may hold months.
    agent.report(server.id, {{a.publicKey, {1000000, 500000}}, {b.publicKey, {10, 10}}});
    round("first");
    EXPECT_EQ(count("client_traffic_5m"), 0);

    agent.report(server.id, {{a.publicKey, {1000500, 500200}}, {b.publicKey, {10, 10}}});
    round("a moved");
    EXPECT_EQ(stored(a.id), Bytes(500, 200));
    // Rows only for clients that moved bytes.
    EXPECT_EQ(db.selectInt("select count(*) from client_traffic_5m where client_id <> " + std::to_string(a.id)).value(),
              0);

    // The device restarted: counting from zero, never a negative or wrapped delta.
    agent.report(server.id, {{a.publicKey, {300, 100}}, {b.publicKey, {0, 0}}});
    round("reset");
    EXPECT_EQ(stored(a.id), Bytes(800, 300));
    EXPECT_EQ(stored(b.id), Bytes(0, 0));

    // The agent cannot report for two rounds: logged once, and the round back counts only
    // what moved meanwhile.
    agent.fail(server.id);
    ::testing::internal::CaptureStderr();
    round("outage");
    round("outage goes on");
    agent.report(server.id, {{a.publicKey, {400, 150}}, {b.publicKey, {0, 0}}, {c.publicKey, {70, 80}}});
    round("back");
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string skipped = "Traffic of server " + std::to_string(server.id) + " (" + server.wireguardInterface +
                                ") is not sampled while the config listener cannot report it";
    EXPECT_NE(log.find(skipped), std::string::npos) << log;
    EXPECT_EQ(log.find(skipped), log.rfind(skipped)) << log;
    EXPECT_NE(log.find("is sampled again"), std::string::npos) << log;
    EXPECT_EQ(stored(a.id), Bytes(900, 350));
    // A client new on a server read before: all its bytes are new.
    EXPECT_EQ(stored(c.id), Bytes(70, 80));
    EXPECT_EQ(rounds(), 6);

    // A client moved to another server is a new peer there: its device counts from zero,
    // whatever the first server's counted.
    agent.report(other.id, {});
    round("the other server read");
    ASSERT_TRUE(db.exec("update clients set wendal_server_id = $1 where id = $2", {other.id, c.id}).ok());
    agent.report(other.id, {{c.publicKey, {500, 600}}});
    round("c moved");
    EXPECT_EQ(stored(c.id), Bytes(570, 680));

    // Deleted clients and servers are in nobody's way: their rows wait for their partition
    // to go, and the next tidying forgets their counters.
    ASSERT_TRUE(db.exec("delete from clients where id = $1", {a.id}).ok());
    round("a deleted");
    ASSERT_TRUE(db.exec("delete from wendal_servers where id = $1", {server.id}).ok());
    round("server deleted");
    one->stop();
    auto next = sampler(db, "next");
    ASSERT_TRUE(next->tick());  // a new holder tidies up before its first round
    // Only c's, on the other server, remain.
    EXPECT_EQ(count("client_traffic_counters"), 1);
    EXPECT_EQ(count("client_traffic_servers"), 1);
    EXPECT_EQ(stored(a.id), Bytes(900, 350));
}

TEST_F(TrafficTest, ASecondSamplerWaitsForTheLockAndTakesItOver) {
    auto first = sampler(db, "first");
    auto secondStore = tdb.prepared();
    auto second = sampler(*secondStore, "second");
    EXPECT_TRUE(first->tick());
    EXPECT_FALSE(second->tick());
    EXPECT_FALSE(second->tick());
    EXPECT_TRUE(first->holdsLock());
    EXPECT_FALSE(second->holdsLock());
    EXPECT_EQ(rounds(), 1);
    // The one that does not sample still sees how long ago the last round was.
    EXPECT_LT(second->lagSeconds(), 5);

    first->stop();  // its session ends, and the lock with it
    EXPECT_TRUE(second->tick());
    EXPECT_EQ(rounds(), 2);
    EXPECT_EQ(db.selectOne<Client>("select sampled_by as name from traffic_sampler_state").first.name, "second");
}

TEST_F(TrafficTest, PartitionsAreMadeAheadAndDroppedAfterTheirTime) {
    auto session = db.lease();
    ASSERT_TRUE(session.ok()) << session.error().message;
    const auto partitions = [&](std::string_view table) {
        std::vector<std::string> names;
        auto rows = session->run(sql::kPartitions, {std::string(table)});
        EXPECT_TRUE(rows.ok());
        for (int r = 0; rows && r < rows->rowCount(); ++r) names.emplace_back(rows->value(r, 0));
        return names;
    };
    const int64_t day = 1767916800;  // 2026-01-09, midnight UTC
    const int64_t noon = day + kDay / 2;
    ASSERT_TRUE(traffic::maintainPartitions(*session, noon, 3).ok());
    EXPECT_EQ(partitions("client_traffic_5m"),
              (std::vector<std::string>{"client_traffic_5m_20260109", "client_traffic_5m_20260110"}));
    EXPECT_EQ(partitions("client_traffic_1h"),
              (std::vector<std::string>{"client_traffic_1h_20260106", "client_traffic_1h_20260107",
                                        "client_traffic_1h_20260108", "client_traffic_1h_20260109",
                                        "client_traffic_1h_20260110"}));
    tdb.exec("insert into client_traffic_5m values (1, " + std::to_string(noon) + ", 5, 6)");

    // Two and a half days on the day's five-minute buckets are past their two days, but
    // not summed into hours yet: they stay until they are.
    ASSERT_TRUE(traffic::maintainPartitions(*session, noon + 2 * kDay + kDay / 2, 3).ok());
    EXPECT_EQ(partitions("client_traffic_5m").front(), "client_traffic_5m_20260109");
    auto rolled = session->run(sql::kRollUpHours, {noon + 2 * kDay, noon - 3 * kDay});
    ASSERT_TRUE(rolled.ok()) << rolled.error().message;
    EXPECT_EQ(*db.selectInt("select received_bytes from client_traffic_1h where bucket_start = " +
                            std::to_string(noon)),
              5);
    ASSERT_TRUE(traffic::maintainPartitions(*session, noon + 2 * kDay + kDay / 2, 3).ok());
    EXPECT_EQ(partitions("client_traffic_5m").front(), "client_traffic_5m_20260110");
    EXPECT_EQ(count("client_traffic_5m"), 0);

    // The hour stays for the retention of three days after its day, then goes with it.
    ASSERT_TRUE(traffic::maintainPartitions(*session, day + 4 * kDay - 1, 3).ok());
    EXPECT_EQ(count("client_traffic_1h"), 1);
    ASSERT_TRUE(traffic::maintainPartitions(*session, day + 4 * kDay, 3).ok());
    EXPECT_EQ(count("client_traffic_1h"), 0);
    EXPECT_EQ(partitions("client_traffic_1h").front(), "client_traffic_1h_20260110");
    // A table someone else hung under it is not ours to drop.
    tdb.exec("create table client_traffic_1h_archive partition of client_traffic_1h for values from (0) to (1)");
    ASSERT_TRUE(traffic::maintainPartitions(*session, day + 40 * kDay, 3).ok());
    const auto left = partitions("client_traffic_1h");
    EXPECT_NE(std::find(left.begin(), left.end(), "client_traffic_1h_archive"), left.end());
    EXPECT_EQ(left.size(), 6u) << "the archive, and the days from 37 days on to tomorrow";
}

TEST_F(TrafficTest, TheRouteGivesTheBucketsOfOneClientInFiveMinutesOrHours) {
    Client a = makeClient(server.id, "2"), b = makeClient(server.id, "3"), elsewhere = makeClient(other.id, "4");
    ASSERT_TRUE(db.insert(a, b, elsewhere).ok());
    const int64_t now = unixNow();
    {
        auto session = db.lease();
        ASSERT_TRUE(session.ok());
        for (int64_t when : {now - 20 * kDay, now - kDay, now})
            ASSERT_TRUE(traffic::maintainPartitions(*session, when, 30).ok());
    }
    const int64_t recent = (now - 600) / 300 * 300, earlier = (now - 7200) / 300 * 300;
    const int64_t oldHour = (now - 10 * kDay) / 3600 * 3600;
    const std::string id = std::to_string(a.id);
    tdb.exec("insert into client_traffic_5m values (" + id + ", " + std::to_string(earlier) + ", 100, 10), (" + id +
             ", " + std::to_string(recent) + ", 200, 20), (" + std::to_string(b.id) + ", " + std::to_string(recent) +
             ", 7, 7)");
    tdb.exec("insert into client_traffic_1h values (" + id + ", " + std::to_string(oldHour) + ", 5000, 50)");
    // Hours before the five-minute rows are summed; theirs are not yet.
    tdb.exec("update traffic_sampler_state set rolled_up_until = " + std::to_string(earlier / 3600 * 3600));

    const std::string path = "/" + std::to_string(server.id) + "/client/" + id + "/traffic";
    HttpAnswer day = call("GET", path);
    ASSERT_EQ(day.status, 200) << day.body;
    EXPECT_EQ(day.headers["content-type"], "application/json");
    auto body = parse(day.body);
    EXPECT_EQ(body["clientId"], a.id);
    EXPECT_EQ(body["bucketSeconds"], 300);
    EXPECT_EQ(body["to"].get<int64_t>() - body["from"].get<int64_t>(), kDay);
    EXPECT_EQ(body["buckets"], nlohmann::json::parse(R"([{"start":)" + std::to_string(earlier) +
                                                     R"(,"receivedBytes":100,"sentBytes":10},{"start":)" +
                                                     std::to_string(recent) +
                                                     R"(,"receivedBytes":200,"sentBytes":20}])"));

    HttpAnswer month = call("GET", path + "?from=" + std::to_string(now - 30 * kDay) + "&to=" + std::to_string(now));
    ASSERT_EQ(month.status, 200) << month.body;
    body = parse(month.body);
    EXPECT_EQ(body["bucketSeconds"], 3600);
    std::map<int64_t, int64_t> hours;
    for (const auto& bucket : body["buckets"]) hours[bucket["start"]] += bucket["receivedBytes"].get<int64_t>();
    std::map<int64_t, int64_t> expected{{oldHour, 5000}};
    expected[earlier / 3600 * 3600] += 100;
    expected[recent / 3600 * 3600] += 200;
    EXPECT_EQ(hours, expected) << month.body;
    EXPECT_EQ(body["buckets"].size(), expected.size()) << "ascending, one per hour";

    // An empty range, and one in which nothing moved.
    body = parse(call("GET", path + "?from=" + std::to_string(now - 60) + "&to=" + std::to_string(now - 60)).body);
    EXPECT_EQ(body["buckets"], nlohmann::json::array());

    const std::string sid = std::to_string(server.id);
    const struct {
        std::string path;
        int status;
        std::string message;
    } refused[] = {
        {path + "?from=abc", 400, "Invalid traffic range"},
        {path + "?to=1.5", 400, "Invalid traffic range"},
        {path + "?from=-1", 400, "Invalid traffic range"},
        {path + "?from=20&to=10", 400, "Invalid traffic range"},
        {"/999999/client/" + id + "/traffic", 404, "No such client of this server"},
        {"/" + std::to_string(other.id) + "/client/" + id + "/traffic", 404, "No such client of this server"},
        {"/" + sid + "/client/" + std::to_string(elsewhere.id) + "/traffic", 404, "No such client of this server"},
        {"/" + sid + "/client/999999/traffic", 404, "No such client of this server"},
        {"/" + sid + "/client/x/traffic", 404, "No such client of this server"},
        {"/0/client/" + id + "/traffic", 404, "No such client of this server"},
    };
    for (const auto& c : refused) {
        HttpAnswer answer = call("GET", c.path);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
        EXPECT_EQ(parse(answer.body)["message"], c.message) << c.path;
    }
    // Behind the same token check as every route of the API.
    EXPECT_EQ(test::httpRequest(api.port, "GET", std::string(test::kApiPrefix) + path).status, 401);
}

}  // namespace
}  // namespace wendal
