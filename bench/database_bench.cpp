// Speed of the data store on a PostgreSQL cluster of its own: a client read by key
// through DbMap against the same prepared statement on bare libpq, and the client list
// (select plus JSON) at growing table sizes. Run as root (the cluster is started through
// runuser): build/bench/database_bench; the summary lines come last, on standard error.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "client_rows.hpp"
#include "database/db_map.hpp"
#include "database/setup.hpp"
#include "database/statements.hpp"
#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace {

using wendal::Client;
using wendal::DbMap;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSelectSizes[] = {10'000, 30'000, 100'000};
// The table the reads by key run against: a large installation.
constexpr int64_t kGetTableSize = 10'000;
constexpr std::string_view kGetStatementName = "bench_get_client";
constexpr std::string_view kSelectClients = wendal::sql::kClientsOfServer;
constexpr double kGetTarget = 1.2;

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One database per table size. The clients table has no index on wendal_server_id, so the
// list is a scan of the whole table: only a table holding exactly N clients measures N rows.
struct SizedDatabase {
    std::unique_ptr<DbMap> db;
    std::string url;
    int64_t serverId = 0;
};

struct BenchData {
    std::map<int64_t, SizedDatabase> bySize;
    DbMap* getDb = nullptr;  // the kGetTableSize one
    std::vector<int64_t> getKeys;  // client ids of the kGetTableSize database, in scattered order
    std::string getSql;
    PgConnPtr bare{nullptr, &PQfinish};  // the bare libpq side's own connection
};

BenchData* gData = nullptr;

void check(const wendal::Status& st, std::string_view what) {
    if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

std::string withDatabase(const std::string& url, const std::string& name) {
    return url.substr(0, url.rfind('/') + 1) + name;
}

SizedDatabase loadDatabase(DbMap& admin, const std::string& clusterUrl, int64_t count) {
    std::string name = "wendal_bench_" + std::to_string(count);
    check(admin.exec("create database " + name), "create database");
    SizedDatabase d;
    d.url = withDatabase(clusterUrl, name);
    auto db = wendal::prepareDatabase(d.url);
    if (!db) throw std::runtime_error("prepare " + name + ": " + db.error().message);
    d.db = std::move(db.value());

    wendal::WendalServer server = wendal::test::makeServer("bench");
    check(d.db->insert(server), "insert server");
    d.serverId = server.id;
    check(d.db->exec(wendal::bench::insertClientsSql(server.id, count)), "insert clients");
    // Statistics and hint bits in place, so the first timed scan is no different.
    check(d.db->exec("vacuum analyze clients"), "vacuum");
    return d;
}

std::unique_ptr<BenchData> loadData(const std::string& clusterUrl) {
    auto data = std::make_unique<BenchData>();
    auto admin = DbMap::open(clusterUrl);
    if (!admin) throw std::runtime_error(admin.error().message);
    for (int64_t n : kSelectSizes) data->bySize.emplace(n, loadDatabase(**admin, clusterUrl, n));
    (*admin)->close();

    SizedDatabase& getDb = data->bySize.at(kGetTableSize);
    data->getDb = getDb.db.get();
    auto first = getDb.db->selectInt("select min(id) from clients");
    if (!first) throw std::runtime_error(first.error().message);
    // A stride prime to the table size visits every row once, far from its neighbour.
    for (int64_t i = 0; i < kGetTableSize; ++i) data->getKeys.push_back(*first + (i * 7919) % kGetTableSize);

    data->getSql = getDb.db->statements("clients").get;
    // The pool's one connection is hot: connected, with the statement prepared.
    auto warm = getDb.db->get<Client>(data->getKeys.front());
    if (!warm || !*warm) throw std::runtime_error("warm-up get found no client");

    data->bare.reset(PQconnectdb(getDb.url.c_str()));
    if (PQstatus(data->bare.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("libpq connect: ") + PQerrorMessage(data->bare.get()));
    PgResultPtr prepared(
        PQprepare(data->bare.get(), std::string(kGetStatementName).c_str(), data->getSql.c_str(), 0, nullptr),
        &PQclear);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(std::string("libpq prepare: ") + PQresultErrorMessage(prepared.get()));
    return data;
}

// ---- benchmarks ----

double nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// One read by key through the data store; the error, or empty on success.
std::string getThroughDbMap(int64_t key) {
    auto client = gData->getDb->get<Client>(key);
    if (!client) return client.error().message;
    if (!*client) return "no client for the key";
    benchmark::DoNotOptimize(client);
    return {};
}

// The same statement, prepared once on a connection of its own, each value read as text.
std::string getThroughLibpq(int64_t key) {
    static const std::string name(kGetStatementName);
    char text[24];
    *std::to_chars(text, text + sizeof text - 1, key).ptr = '\0';
    const char* values[] = {text};
    PgResultPtr res(PQexecPrepared(gData->bare.get(), name.c_str(), 1, values, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return PQresultErrorMessage(res.get());
    if (PQntuples(res.get()) != 1) return "no client for the key";
    for (int c = 0; c < PQnfields(res.get()); ++c) {
        std::string_view value(PQgetvalue(res.get(), 0, c), static_cast<size_t>(PQgetlength(res.get(), 0, c)));
        benchmark::DoNotOptimize(value);
    }
    return {};
}

template <std::string (*Get)(int64_t)>
void getClient(benchmark::State& state) {
    const auto& keys = gData->getKeys;
    size_t i = 0;
    for (auto _ : state) {
        if (std::string error = Get(keys[i++ % keys.size()]); !error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

// Both reads in turn, each timed on its own, taking the lead by turns. On two shared cores
// a round trip takes one time or twice that depending on where the scheduler puts client
// and server; here every swing falls on both sides alike, so their ratio holds where
// separate runs drift apart.
void getClientPaired(benchmark::State& state) {
    const auto& keys = gData->getKeys;
    size_t i = 0;
    Clock::duration viaDbMap{}, viaLibpq{};
    auto timed = [](std::string (*get)(int64_t), int64_t key, Clock::duration& total) {
        auto start = Clock::now();
        std::string error = get(key);
        total += Clock::now() - start;
        return error;
    };
    for (auto _ : state) {
        int64_t key = keys[i % keys.size()];
        bool dbMapFirst = i++ % 2 == 0;
        std::string error = dbMapFirst ? timed(getThroughDbMap, key, viaDbMap) : timed(getThroughLibpq, key, viaLibpq);
        if (error.empty())
            error = dbMapFirst ? timed(getThroughLibpq, key, viaLibpq) : timed(getThroughDbMap, key, viaDbMap);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || viaLibpq.count() == 0) return;
    state.counters["dbmap_ns"] = nanoseconds(viaDbMap) / n;
    state.counters["libpq_ns"] = nanoseconds(viaLibpq) / n;
    state.counters["ratio"] = nanoseconds(viaDbMap) / nanoseconds(viaLibpq);
}

// What the client list costs: every client of the server read into records, then the body.
void selectToJson(benchmark::State& state) {
    const int64_t n = state.range(0);
    SizedDatabase& d = gData->bySize.at(n);
    Clock::duration selecting{}, serialising{};
    for (auto _ : state) {
        auto start = Clock::now();
        auto clients = d.db->select<Client>(kSelectClients, {d.serverId});
        auto selected = Clock::now();
        if (!clients || static_cast<int64_t>(clients->size()) != n) {
            state.SkipWithError(clients ? "wrong number of clients" : clients.error().message.c_str());
            break;
        }
        std::string json = wendal::toJson(*clients);
        selecting += selected - start;
        serialising += Clock::now() - selected;
        benchmark::DoNotOptimize(json.data());
    }
    const double rows = static_cast<double>(state.iterations()) * static_cast<double>(n);
    if (rows == 0) return;
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["time_per_row"] =
        benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["select_ns_per_row"] = nanoseconds(selecting) / rows;
    state.counters["json_ns_per_row"] = nanoseconds(serialising) / rows;
}

// Many short repetitions: their median shrugs off a burst of load on a shared machine.
constexpr int kGetRepetitions = 9;

BENCHMARK(getClient<getThroughDbMap>)
    ->Name("GetClient/DbMap")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.25)
    ->Repetitions(kGetRepetitions);
BENCHMARK(getClient<getThroughLibpq>)
    ->Name("GetClient/libpq")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.25)
    ->Repetitions(kGetRepetitions);
BENCHMARK(getClientPaired)
    ->Name("GetClient/paired")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.25)
    ->Repetitions(kGetRepetitions);
BENCHMARK(selectToJson)
    ->Name("SelectClientsToJson")
    ->ArgName("rows")
    ->Arg(kSelectSizes[0])
    ->Arg(kSelectSizes[1])
    ->Arg(kSelectSizes[2])
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(3);

// ---- summary ----

double toNanoseconds(double t, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return t;
        case benchmark::kMicrosecond: return t * 1e3;
        case benchmark::kMillisecond: return t * 1e6;
        case benchmark::kSecond: return t * 1e9;
    }
    return t;
}

// The console output as usual, plus each benchmark's median wall time (and counters) kept
// for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            Sample s{toNanoseconds(r.GetAdjustedRealTime(), r.time_unit),
                     toNanoseconds(r.GetAdjustedCPUTime(), r.time_unit), r.counters};
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_[key] = s;
            if (r.run_type == Run::RT_Iteration) samples_[key].push_back(s);
        }
    }

    struct Sample {
        double ns = 0;
        double cpuNs = 0;  // this process only: the client side's own work
        benchmark::UserCounters counters;
    };

    // The median aggregate when repetitions ran, else the middle single run.
    const Sample* median(const std::string& key) {
        if (auto it = medians_.find(key); it != medians_.end()) return &it->second;
        auto it = samples_.find(key);
        if (it == samples_.end() || it->second.empty()) return nullptr;
        auto& v = it->second;
        std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.ns < b.ns; });
        return &v[v.size() / 2];
    }

private:
    std::map<std::string, Sample> medians_;
    std::map<std::string, std::vector<Sample>> samples_;
};

double counter(const benchmark::UserCounters& counters, const std::string& name) {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second.value;
}

void printSummary(SummaryReporter& reporter) {
    std::fprintf(stderr, "\nSummary (median wall time):\n");
    const auto* viaDbMap = reporter.median("GetClient/DbMap");
    const auto* viaLibpq = reporter.median("GetClient/libpq");
    if (viaDbMap && viaLibpq) {
        std::fprintf(stderr,
                     "  get Client by key, separate runs: DbMap %.0f ns/op, bare libpq %.0f ns/op (ratio %.3f)\n",
                     viaDbMap->ns, viaLibpq->ns, viaDbMap->ns / viaLibpq->ns);
        std::fprintf(stderr, "    CPU of this process per op: DbMap %.0f ns, bare libpq %.0f ns\n", viaDbMap->cpuNs,
                     viaLibpq->cpuNs);
    }
    if (const auto* paired = reporter.median("GetClient/paired")) {
        double ratio = counter(paired->counters, "ratio");
        std::fprintf(stderr,
                     "  get Client by key, paired: DbMap %.0f ns/op, bare libpq %.0f ns/op, ratio %.3f "
                     "(target <= %.1f: %s)\n",
                     counter(paired->counters, "dbmap_ns"), counter(paired->counters, "libpq_ns"), ratio, kGetTarget,
                     ratio <= kGetTarget ? "met" : "MISSED");
    }
    for (int64_t n : kSelectSizes) {
        const auto* s = reporter.median("SelectClientsToJson/rows:" + std::to_string(n));
        if (!s) continue;
        std::fprintf(stderr, "  select + toJson, %6lld rows: %.0f ns/row (select %.0f, toJson %.0f), %.1f ms in all\n",
                     static_cast<long long>(n), s->ns / static_cast<double>(n),
                     counter(s->counters, "select_ns_per_row"), counter(s->counters, "json_ns_per_row"), s->ns / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of all the benchmarks run mixed in random order, so that load from
    // elsewhere on the machine falls on each alike. A flag on the command line wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "database_bench starts its own PostgreSQL through runuser: run it as root\n");
        return 1;
    }
    // scripts/pg-cluster is found where the build recorded it (WENDAL_SCRIPTS overrides).

    int status = 0;
    try {
        wendal::test::PrivateCluster cluster;  // declared first: stopped after the connections close
        auto data = loadData(cluster.url());
        gData = data.get();
        SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                         : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printSummary(reporter);
        gData = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "database_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
