// GET "/api/management/server/{serverId}/client" of a server with 1,000 clients, alone in
// the database and then among 100,000 clients of 100 other servers, without and with the
// index on the clients' server id. A plain program printing a table; see README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client_rows.hpp"
#include "database/setup.hpp"
#include "support/api_instance.hpp"
#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wendal;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void check(const Status& st, const char* what) {
    if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

// `servers` servers of `each` clients, numbered after the measured server's clients.
void addOtherServers(DbMap& db, int servers, int each, int64_t firstClient) {
    for (int i = 0; i < servers; ++i) {
        WendalServer other = test::makeServer("other" + std::to_string(i), static_cast<uint16_t>(20000 + i));
        check(db.insert(other), "insert other server");
        check(db.exec(bench::insertClientsSql(other.id, each, firstClient + int64_t{i} * each)), "insert clients");
    }
}

struct Figures {
    double median = 0, min = 0;
};

Figures figures(std::vector<double> times) {
    return {median(times), *std::min_element(times.begin(), times.end())};
}

// GETs one server's clients over loopback and checks the list's length; gives the wall
// time in milliseconds.
class ListReader {
public:
    ListReader(test::ApiInstance& api, int64_t serverId, int expected)
        : client_(api.port),
          target_(std::string(test::kApiPrefix) + "/" + std::to_string(serverId) + "/client"),
          expected_(expected) {}

    double timeOnce() {
        const auto t0 = Clock::now();
        http::Response answer = client_.send("GET", target_, {}, {test::ApiInstance::authorization()});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (answer.result_int() != 200) throw std::runtime_error("GET answered " + answer.body());
        // Every client is one object with exactly one "allocatedIp".
        size_t count = 0;
        for (size_t at = answer.body().find("\"allocatedIp\""); at != std::string::npos;
             at = answer.body().find("\"allocatedIp\"", at + 1))
            ++count;
        if (count != static_cast<size_t>(expected_)) throw std::runtime_error("the list has the wrong length");
        return ms;
    }

private:
    http::testing::TestClient client_;
    std::string target_;
    int expected_;
};

// Both readers by turns, the lead changing every round, so that load from elsewhere falls
// on both alike; after a few rounds that warm connections and caches.
std::pair<Figures, Figures> timeByTurns(ListReader& a, ListReader& b, int rounds) {
    std::vector<double> timesA, timesB;
    for (int i = 0; i < rounds + 3; ++i) {
        const double first = i % 2 == 0 ? a.timeOnce() : b.timeOnce();
        const double second = i % 2 == 0 ? b.timeOnce() : a.timeOnce();
        if (i < 3) continue;
        timesA.push_back(i % 2 == 0 ? first : second);
        timesB.push_back(i % 2 == 0 ? second : first);
    }
    return {figures(timesA), figures(timesB)};
}

// A database of the cluster prepared with the product's schema, holding one server with
// `clients` clients; gives the server's id.
std::unique_ptr<DbMap> serverWithClients(const std::string& url, int clients, int64_t& serverId) {
    auto prepared = prepareDatabase(url);
    if (!prepared) throw std::runtime_error(prepared.error().message);
    WendalServer server = test::makeServer("bench");
    check((*prepared)->insert(server), "insert server");
    check((*prepared)->exec(bench::insertClientsSql(server.id, clients)), "insert clients");
    serverId = server.id;
    return std::move(prepared).value();
}

int run(int rounds, int clients, int otherServers, int otherEach) {
    test::PrivateCluster cluster;  // declared first: stopped after the connections close
    // The same server twice: alone in a database of its own, and among other servers.
    {
        auto admin = DbMap::open(cluster.url());
        if (!admin) throw std::runtime_error(admin.error().message);
        check((*admin)->exec("create database wendal_alone"), "create database");
    }
    const std::string aloneUrl = cluster.url().substr(0, cluster.url().rfind('/') + 1) + "wendal_alone";
    int64_t aloneId = 0, crowdedId = 0;
    test::ApiInstance alone{serverWithClients(aloneUrl, clients, aloneId)};
    test::ApiInstance crowded{serverWithClients(cluster.url(), clients, crowdedId)};
    addOtherServers(*crowded.db, otherServers, otherEach, clients + 1);
    check(alone.db->exec("vacuum analyze clients"), "vacuum");
    check(crowded.db->exec("vacuum analyze clients"), "vacuum");
    ListReader aloneReader(alone, aloneId, clients), crowdedReader(crowded, crowdedId, clients);

    const auto [aloneWith, crowdedWith] = timeByTurns(aloneReader, crowdedReader, rounds);
    // Without the index: what every database prepared before it was added looks like.
    check(crowded.db->exec("drop index clients_wendal_server_id_idx"), "drop index");
    check(crowded.db->exec("vacuum analyze clients"), "vacuum");
    const auto [aloneWithout, crowdedWithout] = timeByTurns(aloneReader, crowdedReader, rounds);

    std::printf("%d rounds; the server's %d clients, alone and among %d more over %d other servers\n\n", rounds, clients,
                otherServers * otherEach, otherServers);
    std::printf("%-48s %10s %10s %10s\n", "GET /{serverId}/client (milliseconds)", "median", "min", "ratio");
    auto row = [&](const char* name, const Figures& f, const Figures& base) {
        std::printf("%-48s %10.2f %10.2f %10.2f\n", name, f.median, f.min, f.median / base.median);
    };
    row("alone in its database", aloneWith, aloneWith);
    row("among the others, with the index", crowdedWith, aloneWith);
    row("alone in its database (second phase)", aloneWithout, aloneWithout);
    row("among the others, without the index", crowdedWithout, aloneWithout);
    std::printf("\nratio = median / median alone in the same phase (target <= 1.2 with the index)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50, clients = 1'000, otherServers = 100, otherEach = 1'000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
        if (arg.rfind("--clients=", 0) == 0) clients = std::max(1, std::atoi(arg.c_str() + 10));
        if (arg.rfind("--other-servers=", 0) == 0) otherServers = std::max(1, std::atoi(arg.c_str() + 16));
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "server_clients_bench starts its own PostgreSQL through runuser: run it as root\n");
        return 1;
    }
    try {
        return run(rounds, clients, otherServers, otherEach);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server_clients_bench: %s\n", e.what());
        return 1;
    }
}
