// The traffic sampler at 10,000 active clients, on a PostgreSQL cluster of its own: one
// sampling round (the agent's report of 10,000 peers read and parsed, the deltas, and
// the round's transaction) with every client moving bytes in every round, and the rows
// and table size a day of such rounds leaves. The agent is a stand-in on loopback that
// answers a status report of 10,000 peers whose counters grow at every call. Run as root
// (the cluster is started through runuser): build/bench/traffic_bench; the summary lines
// come last, on standard error.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "client_rows.hpp"
#include "database/setup.hpp"
#include "database/traffic_statements.hpp"
#include "support/fixtures.hpp"
#include "support/test_client.hpp"
#include "support/test_database.hpp"
#include "traffic/sampler.hpp"
#include "traffic/traffic_store.hpp"

namespace {

using wendal::DbMap;
constexpr int64_t kClients = 10'000;
constexpr double kRoundCpuTarget = 1.0;  // seconds

struct BenchData {
    std::unique_ptr<DbMap> db;
    std::unique_ptr<wendal::traffic::Sampler> sampler;
    std::string url;
};
BenchData* gData = nullptr;

void check(const wendal::Status& st, const std::string& what) {
    if (!st) throw std::runtime_error(what + ": " + st.error().message);
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds the database's server processes for this database have used so far.
double backendCpuSeconds(DbMap& db) {
    auto pids = db.select<wendal::Client>(
        "select string_agg(pid::text, ' ') as name from pg_stat_activity where datname = current_database()");
    if (!pids || pids->empty()) return 0;
    std::istringstream list((*pids)[0].name);
    double total = 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::string pid; list >> pid;) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

// The agent's status route: every peer of the server with counters that have grown by a
// few kilobytes since the last call.
uint16_t startAgent(std::vector<std::string> keys) {
    auto calls = std::make_shared<std::atomic<uint64_t>>(0);
    return wendal::http::testing::startServer([keys = std::move(keys), calls](const wendal::http::Request&) {
        const uint64_t n = ++*calls;
        wendal::JsonWriter w;
        w.reserve(keys.size() * 160);
        w.beginObject().key("wireguardInterface").value("wg0").key("up").value(true);
        w.key("activeState").value("active").key("peers").beginArray();
        for (size_t i = 0; i < keys.size(); ++i) {
            w.beginObject().key("publicKey").value(keys[i]).key("endpoint").value("192.0.2.7:51820");
            w.key("latestHandshake").value(int64_t{1765900000}).key("receivedBytes").value(n * 4096 + i);
            w.key("sentBytes").value(n * 8192 + i).key("allowedIps").beginArray().value("10.0.0.1/32").endArray();
            w.endObject();
        }
        w.endArray().endObject().finish();
        wendal::http::Response response{wendal::http::StatusCode::ok, 11};
        response.body() = w.take();
        return response;
    });
}

std::unique_ptr<BenchData> loadData(const std::string& clusterUrl) {
    auto data = std::make_unique<BenchData>();
    auto admin = wendal::prepareDatabase(clusterUrl);
    if (!admin) throw std::runtime_error(admin.error().message);
    check((*admin)->exec("create database wendal_traffic_bench"), "create database");
    data->url = clusterUrl.substr(0, clusterUrl.rfind('/') + 1) + "wendal_traffic_bench";
    auto db = wendal::prepareDatabase(data->url);
    if (!db) throw std::runtime_error(db.error().message);
    data->db = std::move(db.value());
    wendal::WendalServer server = wendal::test::makeServer("bench");
    check(data->db->insert(server), "insert server");
    check(data->db->exec(wendal::bench::insertClientsSql(server.id, kClients)), "insert clients");
    check(data->db->exec("update clients set enabled = true"), "enable clients");
    auto keys = data->db->select<wendal::Client>("select public_key from clients order by id");
    if (!keys) throw std::runtime_error(keys.error().message);
    std::vector<std::string> publicKeys;
    for (const auto& c : *keys) publicKeys.push_back(c.publicKey);
    const uint16_t port = startAgent(std::move(publicKeys));
    data->sampler = std::make_unique<wendal::traffic::Sampler>(
        *data->db, wendal::apiui::PushSettings{"127.0.0.1:" + std::to_string(port), "bench"},
        wendal::traffic::SamplerSettings{}, "bench");
    // The first round reads the server for the first time and only takes the start; the
    // second makes every row of the bucket.
    if (!data->sampler->tick() || !data->sampler->tick()) throw std::runtime_error("the sampler did not sample");
    return data;
}

// One round with all 10,000 clients moving bytes. The bucket's rows exist after the first
// round in it, as they do in four of every five rounds at one round a minute.
void SamplingRound(benchmark::State& state) {
    double cpu = 0, backend = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuSeconds(), backendBefore = backendCpuSeconds(*gData->db);
        if (!gData->sampler->tick()) state.SkipWithError("the round failed");
        cpu += threadCpuSeconds() - cpuBefore;
        backend += backendCpuSeconds(*gData->db) - backendBefore;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["sampler_cpu_ms"] = cpu / n * 1000;
    state.counters["database_cpu_ms"] = backend / n * 1000;
}
BENCHMARK(SamplingRound)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A day of rounds at 10,000 active clients, written as the sampler leaves it: 288
// five-minute buckets and 24 hours per client. Gives the rows and the size on disk of one
// day's partitions, indexes included.
void printDaySize(DbMap& db) {
    auto session = db.lease();
    if (!session) throw std::runtime_error(session.error().message);
    // Tomorrow: its partitions are made ahead and still empty.
    auto now = wendal::traffic::databaseNow(*session);
    if (!now) throw std::runtime_error(now.error().message);
    check(wendal::traffic::maintainPartitions(*session, *now, 30), "partitions");
    const int64_t day = *now / wendal::traffic::kDay * wendal::traffic::kDay + wendal::traffic::kDay;
    const std::string from = std::to_string(day);
    const std::string part5m = wendal::traffic::partitionName(wendal::sql::kTraffic5mTable, day);
    const std::string part1h = wendal::traffic::partitionName(wendal::sql::kTraffic1hTable, day);
    // An hour at a time: the whole day in one statement outlasts the statement timeout on
    // a busy machine.
    for (int hour = 0; hour < 24; ++hour)
        check(db.exec("insert into client_traffic_5m select c.id, " + from + " + b * 300, 1000000 + b, 2000000 + b " +
                      "from clients c, generate_series(" + std::to_string(hour * 12) + ", " +
                      std::to_string(hour * 12 + 11) + ") b"),
              "fill a day of five-minute buckets");
    check(db.exec("insert into client_traffic_1h select c.id, " + from +
                  " + h * 3600, 12000000 + h, 24000000 + h from clients c, generate_series(0, 23) h"),
          "fill a day of hours");
    check(db.exec("vacuum analyze " + part5m + ", " + part1h), "vacuum");
    const auto size = [&](const std::string& table) {
        return db.selectInt("select pg_total_relation_size('" + table + "')").value();
    };
    const auto rows = [&](const std::string& table) {
        return db.selectInt("select count(*) from " + table).value();
    };
    const int64_t rows5m = rows(part5m), rows1h = rows(part1h);
    const int64_t size5m = size(part5m), size1h = size(part1h);
    std::fprintf(stderr, "  a day at %lld active clients: five-minute buckets %lld rows, %.1f MB; hours %lld rows, %.1f MB\n",
                 static_cast<long long>(kClients), static_cast<long long>(rows5m), size5m / 1e6,
                 static_cast<long long>(rows1h), size1h / 1e6);
    std::fprintf(stderr,
                 "  kept at once (two days of five minutes, 30 days of hours): %.0f MB; per client and day %.0f bytes\n",
                 (2 * size5m + 30 * size1h) / 1e6, static_cast<double>(size5m + size1h) / kClients);
    // What the sampled rounds themselves left: every round after a bucket's first rewrites
    // its rows, and the old versions wait for vacuum.
    const std::string today = wendal::traffic::partitionName(wendal::sql::kTraffic5mTable, day - wendal::traffic::kDay);
    const int64_t rounds = db.selectInt("select rounds from traffic_sampler_state").value();
    std::fprintf(stderr, "  after %lld sampled rounds: today's five-minute partition %lld rows, %.1f MB before vacuum\n",
                 static_cast<long long>(rounds), static_cast<long long>(rows(today)), size(today) / 1e6);
    const int64_t counters = size("client_traffic_counters");
    std::fprintf(stderr, "  last counters: %.1f MB\n", counters / 1e6);
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_name.function_name != "SamplingRound") continue;
            const double ms = r.GetAdjustedRealTime();
            const double cpu = r.counters.at("sampler_cpu_ms"), db = r.counters.at("database_cpu_ms");
            std::fprintf(stderr,
                         "\nSummary:\n  one sampling round, %lld active clients: %.0f ms wall, sampler's CPU %.0f ms, "
                         "database's CPU %.0f ms (target < %.0f s CPU: %s)\n",
                         static_cast<long long>(kClients), ms, cpu, db, kRoundCpuTarget,
                         (cpu + db) / 1000 < kRoundCpuTarget ? "met" : "MISSED");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "traffic_bench starts its own PostgreSQL through runuser: run it as root\n");
        return 1;
    }
    int status = 0;
    try {
        wendal::test::PrivateCluster cluster;  // declared first: stopped after the connections close
        auto data = loadData(cluster.url());
        gData = data.get();
        SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                         : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printDaySize(*data->db);
        data->sampler->stop();
        gData = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "traffic_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
