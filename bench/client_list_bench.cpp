// GET of a server's client list through the management API (10,000 clients) against a
// bare libpq query returning the same rows. A plain program printing a table; see
// README.md.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/ui/row_json.hpp"
#include "client_rows.hpp"
#include "base/json_writer.hpp"
#include "database/setup.hpp"
#include "database/statements.hpp"
#include "support/api_instance.hpp"
#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wendal;

// What the handler runs.
constexpr std::string_view kListClients = sql::kClientsOfServerByName;

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and takes the middle value, the upper of the two for an even count: with 30
// rounds that is index 15, the 16th smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Turns a failed status into an exception that names the step, so that set-up stops at the first
// error.
void check(const Status& st, const char* what) {
    if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

// The same statement with the server id as text, as the handler sends it, every value of
// every row looked at once. Gives the rows read.
int queryWithLibpq(PGconn* conn, const std::string& serverId) {
    // A string_view doesn't promise a closing NUL, which libpq needs, hence the copy.
    const std::string sql(kListClients);
    const char* values[] = {serverId.c_str()};
    // No parameter types are given, so the server infers that of the id, and the final 0 asks for
    // text results. The call returns once all rows are in client memory.
    PgResultPtr res(PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(res.get()));
    // Adding up the lengths makes the loop read each value to its end. The sum is tested
    // afterwards, so the compiler can't drop the reads as unused.
    size_t bytes = 0;
    const int rows = PQntuples(res.get()), columns = PQnfields(res.get());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) bytes += std::string_view(PQgetvalue(res.get(), r, c)).size();
    if (bytes == 0) throw std::runtime_error("no values read");
    return rows;
}

int run(int rounds, int clients) {
    test::PrivateCluster cluster;  // declared first: stopped after the connections close
    auto prepared = prepareDatabase(cluster.url());
    if (!prepared) throw std::runtime_error(prepared.error().message);
    WendalServer server = test::makeServer("bench");
    check((*prepared)->insert(server), "insert server");
    check((*prepared)->exec(bench::insertClientsSql(server.id, clients)), "insert clients");
    // Planner statistics and hint bits are in place before timing, so the first scans don't pay
    // for work that later ones are spared.
    check((*prepared)->exec("vacuum analyze clients"), "vacuum");
    const std::string serverId = std::to_string(server.id);

    // The database handle moves into the API instance here, so everything that needs prepared
    // comes before this line and later code goes through api.db.
    test::ApiInstance api{std::move(prepared).value()};
    http::testing::TestClient client(api.port);
    const std::string target = std::string(test::kApiPrefix) + "/" + serverId + "/client";
    // A connection of its own, so that the bare query shares nothing with the API's connections
    // but the server and its data.
    PgConnPtr bare(PQconnectdb(cluster.url().c_str()), &PQfinish);
    if (PQstatus(bare.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(bare.get()));

    // One round: both ways in turn, taking the lead by turns, so that load from elsewhere
    // falls on both; the handler's own pieces timed in this process on the same data.
    std::vector<double> viaApi, viaLibpq, ratio, dispatching, writing, selecting, serialising;
    // Built once for the direct calls to the router; it has the same target and authorization as
    // the request sent over HTTP.
    http::Request request{http::beast_http::verb::get, target, 11};
    request.set(test::ApiInstance::authorization().first, test::ApiInstance::authorization().second);
    size_t bodySize = 0;
    // The round number i decides which side goes first. With keep false the round does all the
    // work and all the checks but records nothing.
    auto once = [&](int i, bool keep) {
        double apiMs = 0, libpqMs = 0;
        // The clock is stopped before the status is checked, and the same holds for the libpq side
        // below.
        auto timeApi = [&] {
            auto t0 = Clock::now();
            http::Response answer = client.send("GET", target, {}, {test::ApiInstance::authorization()});
            apiMs = millis(Clock::now() - t0);
            if (answer.result_int() != 200) throw std::runtime_error("GET answered " + answer.body());
            bodySize = answer.body().size();
        };
        auto timeLibpq = [&] {
            auto t0 = Clock::now();
            int rows = queryWithLibpq(bare.get(), serverId);
            libpqMs = millis(Clock::now() - t0);
            // Both sides must cover the whole list, or the ratio would compare different amounts
            // of work.
            if (rows != clients) throw std::runtime_error("libpq read the wrong number of rows");
        };
        // Even rounds start with the API and odd ones with libpq, so neither side always profits
        // from what the other has just brought into the caches.
        if (i % 2 == 0) {
            timeApi();
            timeLibpq();
        } else {
            timeLibpq();
            timeApi();
        }
        auto tDispatch = Clock::now();
        // The same routing, authorization and handler as over loopback, but called directly: its
        // distance from the loopback figure is the share of HTTP and sockets.
        http::Response answer = api.router->dispatch(request);
        auto tWrite = Clock::now();
        // Called with the handler's statement and parameter but outside the router, so the gap to
        // the dispatch time is what routing and authorization add.
        auto body = apiui::selectJson<Client>(*api.db, kListClients, {serverId});
        // The former way, records first and then their JSON: the body must not differ by a byte.
        auto t0 = Clock::now();
        auto records = api.db->select<Client>(kListClients, {serverId});
        auto t1 = Clock::now();
        std::string json = toJson(*records);
        auto t2 = Clock::now();
        // Compares the JSON made from records with both the router's body and selectJson's, after
        // the last clock reading, so that comparing large strings isn't timed.
        if (json != answer.body() || !body || *body != json) throw std::runtime_error("the answer is not the list");
        if (!keep) return;
        viaApi.push_back(apiMs);
        viaLibpq.push_back(libpqMs);
        // Both times come from the same round, so a slow spell that hits the two alike largely
        // cancels out.
        ratio.push_back(apiMs / libpqMs);
        // Neighbouring steps share a time point: dispatch ends at tWrite, where selectJson starts,
        // and that ends at t0, where the records way starts.
        dispatching.push_back(millis(tWrite - tDispatch));
        writing.push_back(millis(t0 - tWrite));
        selecting.push_back(millis(t1 - t0));
        serialising.push_back(millis(t2 - t1));
    };
    // Three unrecorded rounds warm up connections and caches and let both orders run at least
    // once.
    for (int i = 0; i < 3; ++i) once(i, false);
    for (int i = 0; i < rounds; ++i) once(i, true);

    std::printf("%d rounds, %d clients in the list (%zu bytes of JSON)\n\n", rounds, clients, bodySize);
    std::printf("%-52s %10s %10s\n", "figure (milliseconds)", "median", "min");
    auto row = [](const char* name, const std::vector<double>& v) {
        // The minimum stands beside the median as the round least disturbed by other load.
        std::printf("%-52s %10.2f %10.2f\n", name, median(v), *std::min_element(v.begin(), v.end()));
    };
    row("GET /{serverId}/client over loopback", viaApi);
    row("bare libpq, same statement and rows", viaLibpq);
    // The indented rows aren't parts to be added up: the router's answer contains the work of
    // selectJson, and the two records rows together are the alternative to it.
    row("  the router's answer in this process (no HTTP)", dispatching);
    row("  in the handler: apiui::selectJson<Client>", writing);
    row("  records instead: DbMap::select<Client>", selecting);
    row("  records instead: toJson", serialising);
    // The two ratios can differ. With API times 30, 60, 33 and libpq times 20, 40, 30, the medians
    // 33 and 30 give 1.10, while the per-round ratios 1.5, 1.5, 1.1 have the median 1.50.
    std::printf("\nratio of medians %.2f, median of per-round ratios %.2f (target <= 1.5)\n",
                median(viaApi) / median(viaLibpq), median(ratio));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30, clients = 10'000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The offsets 9 and 10 are the prefix lengths. Zero, negative or non-numeric values become
        // 1, so there is at least one sample and one row; other arguments are ignored.
        if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
        if (arg.rfind("--clients=", 0) == 0) clients = std::max(1, std::atoi(arg.c_str() + 10));
    }
    // Checked before anything is started, so that a missing privilege gives this message and not a
    // failure from the cluster's start.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "client_list_bench starts its own PostgreSQL through runuser: run it as root\n");
        return 1;
    }
    try {
        return run(rounds, clients);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client_list_bench: %s\n", e.what());
        return 1;
    }
}
