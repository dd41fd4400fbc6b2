// What a configuration push of a large server costs: PUT /api/config/<id> through the
// config listener, with 10,000 enabled clients, against wg(8) giving the same wireguard-go
// device the same state from the equivalent plain file. The listener changes only what
// differs; `wg setconf` replaces every peer, `wg syncconf` changes what differs too.
// Three situations, each measured round after round on the one device:
//   - nothing changed;
//   - one client added: PUT against `wg syncconf` and `wg setconf` of the new file;
//   - every public key changed (nothing in common): PUT against `wg setconf`.
//
// Afterwards the listener's peak memory, and the pieces a PUT is made of timed one by one
// in this process, so that a slow PUT points at its slow part.
//
// Before the rounds, what the agent's report of the full device costs: GET
// /api/status/<id> against `wg show <if> dump`, by turns (--status-only stops after it).
//
// Run as root (wireguard-go needs /dev/net/tun, the cluster is started through runuser):
//   listener_bench [--peers=N] [--rounds=N] [--status-rounds=N] [--status-only]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/db_map.hpp"
#include "database/setup.hpp"
#include "database/statements.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "wireguard/config_file.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/wgctrl.hpp"
#include "wireguard/wgctrl_difference.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using wendal::Client;
using wendal::DbMap;
using wendal::WendalServer;
using Clock = std::chrono::steady_clock;

// One client added: at least as fast as `wg syncconf`, a tenth of `wg setconf`. Every key
// changed: at least as fast as `wg setconf`.
constexpr double kAddedToSyncconf = 1.0;
constexpr double kAddedToSetconf = 0.1;
constexpr double kAllNewToSetconf = 1.0;
// The agent's report: at most 1.2 times `wg show <if> dump`.
constexpr double kStatusToDump = 1.2;
// The statement the listener reads a server's clients with.
constexpr std::string_view kSelectClients = wendal::sql::kClientsOfServer;

struct Options {
    int peers = 10'000;
    int rounds = 3;
    int statusRounds = 15;
    bool statusOnly = false;
};

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

void check(const wendal::Status& status, const std::string& what) {
    if (!status) throw std::runtime_error(what + ": " + status.error().message);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
    std::vector<double> values;  // milliseconds, or ratios

    double median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double min() const { return *std::min_element(values.begin(), values.end()); }
};

// Sample by sample, a over b.
Samples pairedRatio(const Samples& a, const Samples& b) {
    Samples ratios;
    for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i) ratios.values.push_back(a.values[i] / b.values[i]);
    return ratios;
}

// Runs `what` `rounds` times and keeps the wall time of each run.
Samples timeRepeated(int rounds, const std::function<void()>& what) {
    Samples samples;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        what();
        samples.values.push_back(msSince(start));
    }
    return samples;
}

std::string randomHex(size_t bytes) {
    std::random_device random;
    std::string out;
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        unsigned value = random() & 0xFF;
        out += kDigits[value >> 4];
        out += kDigits[value & 0x0F];
    }
    return out;
}

// ---- data ----

WendalServer makeBenchServer(const std::string& iface, uint16_t port, const std::string& address) {
    WendalServer s;
    s.endpoint = "bench.example.org";
    s.mtu = 1420;
    s.persistentKeepalive = 25;
    s.wireguardInterface = iface;
    s.listenPort = port;
    s.address = address;
    wendal::test::KeyPair keys = wendal::test::generateKeyPair();
    s.privateKey = keys.privateKey;
    s.publicKey = keys.publicKey;
    s.name = "bench " + iface;
    return s;
}

// Random 32-byte keys (any 32 bytes are a valid peer key), a preshared key for every
// second client, one /32 each. In one statement: 10,000 inserts one by one would take
// longer than the whole measurement.
std::string insertClientsSql(int64_t serverId, int count) {
    const std::string randomKey = "encode(decode(md5(random()::text) || md5(random()::text), 'hex'), 'base64')";
    return "insert into clients (name, public_key, private_key, preshared_key, wendal_server_id, allocated_ip, "
           "allowed_ip, enabled) select 'bench client ' || g, " +
           randomKey + ", " + randomKey + ", case when g % 2 = 0 then " + randomKey + " else '' end, " +
           std::to_string(serverId) +
           ", '10.' || (g / 65536 % 256) || '.' || (g / 256 % 256) || '.' || (g % 256) || '/32', '0.0.0.0/0', "
           "true from generate_series(1, " +
           std::to_string(count) + ") g";
}

// ---- applying the configuration ----

// Spawned directly, not through a shell, so that only the tool's own run is timed.
double timeCommand(std::vector<std::string> args, bool mustSucceed = true, bool discardOutput = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An expected failure's complaint is of no interest.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!mustSucceed) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (discardOutput) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    auto start = Clock::now();
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    require(spawned == 0, "cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double ms = msSince(start);
    require(!mustSucceed || (WIFEXITED(status) && WEXITSTATUS(status) == 0), args[0] + " " + args[1] + " failed");
    return ms;
}

// Per peer what the three ways set: key, preshared key, allowed IPs, keepalive; sorted.
std::vector<std::string> peerState(const std::string& iface) {
    auto dump = wendal::test::wgDump(iface);
    std::vector<std::string> peers;
    for (size_t i = 1; i < dump.size(); ++i) {
        const auto& f = dump[i];
        require(f.size() == 8, "unexpected line in `wg show " + iface + " dump`");
        peers.push_back(f[0] + " " + f[1] + " " + f[3] + " " + f[7]);
    }
    std::sort(peers.begin(), peers.end());
    return peers;
}

class Listener {
public:
    Listener(const std::string& databaseUrl, const std::string& workingDirectory)
        : port_(wendal::test::freePort()),
          metricsPort_(wendal::test::freePort()),
          token_(randomHex(16)),
          process_({.args = {"config"},
                    .environment = {{"DATABASE_URL", databaseUrl},
                                    {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(port_)},
                                    {"CONFIG_TOKEN", token_},
                                    {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort_)},
                                    {"ENV", "dev"}},
                    .workingDirectory = workingDirectory}) {
        require(process_.waitForPort(port_), "the config listener did not start: " + process_.err());
        require(process_.waitForPort(metricsPort_), "the metrics listener did not start: " + process_.err());
    }

    // GET /metrics, a scrape of every peer; each must show in wireguard_sent_bytes_total.
    double timeMetrics(int peers) {
        auto start = Clock::now();
        auto answer = wendal::test::httpRequest(metricsPort_, "GET", "/metrics");
        double ms = msSince(start);
        require(answer.status == 200, "GET /metrics answered " + std::to_string(answer.status));
        size_t listed = 0;
        for (size_t at = answer.body.find("\nwireguard_sent_bytes_total{"); at != std::string::npos;
             at = answer.body.find("\nwireguard_sent_bytes_total{", at + 1))
            ++listed;
        require(listed == static_cast<size_t>(peers), "the scrape lists " + std::to_string(listed) + " peers");
        return ms;
    }

    double timePut(int64_t serverId) {
        auto start = Clock::now();
        auto answer = wendal::test::httpRequest(port_, "PUT", "/api/config/" + std::to_string(serverId),
                                                {{"Authorization", "Bearer " + token_}});
        double ms = msSince(start);
        require(answer.status == 204, "PUT answered " + std::to_string(answer.status) + " after " + std::to_string(static_cast<long>(ms)) +
                                          " ms; listener log:\n" + process_.err());
        return ms;
    }

    // GET /api/status/<id>; the answer must list `peers` peers.
    double timeStatus(int64_t serverId, int peers) {
        auto start = Clock::now();
        auto answer = wendal::test::httpRequest(port_, "GET", "/api/status/" + std::to_string(serverId),
                                                {{"Authorization", "Bearer " + token_}});
        double ms = msSince(start);
        require(answer.status == 200, "GET /api/status answered " + std::to_string(answer.status) + "; listener log:\n" + process_.err());
        size_t listed = 0;
        for (size_t at = answer.body.find("\"publicKey\""); at != std::string::npos; at = answer.body.find("\"publicKey\"", at + 1))
            ++listed;
        require(listed == static_cast<size_t>(peers), "the status lists " + std::to_string(listed) + " peers");
        return ms;
    }

    // The resident set's high-water mark in KiB, from /proc.
    long peakMemoryKiB() const {
        std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

private:
    unsigned short port_, metricsPort_;
    std::string token_;
    wendal::test::ProductProcess process_;
};

// ---- the run ----

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/wendal-listener-bench.XXXXXX";
        require(::mkdtemp(pattern) != nullptr, "mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void printRow(const char* what, const Samples& s) {
    std::printf("  %-44s %9.1f %9.1f\n", what, s.median(), s.min());
}

void printRatio(const char* what, double ratio, const char* target, bool met) {
    std::printf("  %-44s %9.2f   (target %s: %s)\n", what, ratio, target, met ? "met" : "MISSED");
}

// The stripped form of the file the listener wrote, which `wg setconf` and `wg syncconf`
// take (they refuse wg-quick's Address and MTU).
void stripWritten(const fs::path& written, const fs::path& plain) {
    int status = 0;
    std::string stripped = wendal::test::run("wg-quick strip " + written.string() + " 2>/dev/null", &status);
    require(status == 0 && !stripped.empty(), "wg-quick strip " + written.string() + " failed");
    std::ofstream(plain) << stripped;
}

void runBenchmark(const Options& options) {
    const std::string tag = std::to_string(::getpid() % 1000);
    wendal::test::PrivateCluster cluster;  // declared first: stopped after everything else
    auto prepared = wendal::prepareDatabase(cluster.url());
    if (!prepared) throw std::runtime_error("prepare the database: " + prepared.error().message);
    DbMap& db = **prepared;

    // The large server, and an empty one for what a PUT costs without peers.
    WendalServer server = makeBenchServer("wgbench" + tag, wendal::test::freePort(), "10.0.0.1/8");
    WendalServer empty = makeBenchServer("wgbenche" + tag, wendal::test::freePort(), "10.255.0.1/16");
    check(db.insert(server, empty), "insert the servers");
    auto start = Clock::now();
    check(db.exec(insertClientsSql(server.id, options.peers)), "insert the clients");
    std::printf("%d clients inserted in %.0f ms\n", options.peers, msSince(start));
    auto clients = db.select<Client>(kSelectClients, {server.id});
    require(clients && static_cast<int>(clients->size()) == options.peers, "the clients do not read back");

    wendal::test::UserspaceDevice device(server.wireguardInterface);
    wendal::test::UserspaceDevice emptyDevice(empty.wireguardInterface);
    TempDir work;
    fs::create_directory(work.path() / "test");
    Listener listener(cluster.url(), work.path().string());
    const long idleMemory = listener.peakMemoryKiB();

    const std::string& iface = server.wireguardInterface;
    const fs::path written = work.path() / "test" / (iface + ".conf");
    const fs::path base = work.path() / "base.conf", next = work.path() / "next.conf";
    const auto wg = [&](const char* command, const fs::path& file) { return timeCommand({"wg", command, iface, file.string()}); };

    // The first PUT fills the device; all three ways must then leave the same peers.
    listener.timePut(server.id);
    stripWritten(written, base);
    const std::vector<std::string> afterPut = peerState(iface);
    require(afterPut.size() == static_cast<size_t>(options.peers),
            "the device lists " + std::to_string(afterPut.size()) + " peers after the PUT");
    std::printf("after the PUT `wg show %s dump` lists %zu peers\n", iface.c_str(), afterPut.size());

    // The agent's report of the full device, by turns with `wg show <if> dump`, which reads
    // the same socket and prints every peer.
    const std::vector<std::string> dumpCommand = {"wg", "show", iface, "dump"};
    listener.timeStatus(server.id, options.peers);  // warm both once
    timeCommand(dumpCommand, true, true);
    listener.timeMetrics(options.peers);
    Samples status, dump, scrape;
    for (int round = 0; round < options.statusRounds; ++round) {
        if (round % 2 == 0) status.values.push_back(listener.timeStatus(server.id, options.peers));
        dump.values.push_back(timeCommand(dumpCommand, true, true));
        if (round % 2 != 0) status.values.push_back(listener.timeStatus(server.id, options.peers));
        // A Prometheus scrape of `config`: every server's device and the clients' names.
        scrape.values.push_back(listener.timeMetrics(options.peers));
    }
    std::printf("\nthe agent's report of %d peers, %d rounds (ms):\n", options.peers, options.statusRounds);
    std::printf("  %-44s %9s %9s\n", "", "median", "min");
    printRow("GET /api/status/<id>", status);
    printRow("wg show <if> dump", dump);
    printRow("GET /metrics (METRICS_ADDRESS)", scrape);
    const double statusToDump = status.median() / dump.median();
    printRatio("GET / wg show dump", statusToDump, "<= 1.2", statusToDump <= kStatusToDump);
    std::printf("  %-44s %9.2f\n", "GET / wg show dump (median of rounds)", pairedRatio(status, dump).median());
    if (options.statusOnly) return;

    wg("setconf", base);
    require(peerState(iface) == afterPut, "wg setconf leaves other peers than the PUT");
    wg("syncconf", base);
    require(peerState(iface) == afterPut, "wg syncconf leaves other peers than the PUT");

    // Nothing changed: the listener reads the device and sends nothing.
    Samples samePut, sameSyncconf, sameSetconf;
    for (int round = 0; round < options.rounds; ++round) {
        samePut.values.push_back(listener.timePut(server.id));
        sameSyncconf.values.push_back(wg("syncconf", base));
        sameSetconf.values.push_back(wg("setconf", base));
    }

    // One client added. Between the timed runs the device goes back to the base state
    // untimed; the client is added to the database for the PUT and taken out again.
    const std::string addOne =
        "insert into clients (name, public_key, private_key, preshared_key, wendal_server_id, allocated_ip, allowed_ip, enabled) "
        "values ('bench added', encode(decode(md5(random()::text) || md5(random()::text), 'hex'), 'base64'), '', '', " +
        std::to_string(server.id) + ", '10.255.255.254/32', '0.0.0.0/0', true)";
    const std::string removeAdded = "delete from clients where name = 'bench added'";
    Samples addedPut, addedSyncconf, addedSetconf;
    for (int round = 0; round < options.rounds; ++round) {
        check(db.exec(addOne), "add a client");
        addedPut.values.push_back(listener.timePut(server.id));
        require(peerState(iface).size() == afterPut.size() + 1, "the PUT did not add the client");
        stripWritten(written, next);
        wg("syncconf", base);
        addedSyncconf.values.push_back(wg("syncconf", next));
        wg("syncconf", base);
        addedSetconf.values.push_back(wg("setconf", next));
        check(db.exec(removeAdded), "remove the added client");
        listener.timePut(server.id);
        require(peerState(iface) == afterPut, "the device did not go back to the base state");
    }
    const long addedMemory = listener.peakMemoryKiB();

    // Every public key changed: nothing in common with the device.
    const std::string newKeys =
        "update clients set public_key = encode(decode(md5(random()::text) || md5(random()::text), 'hex'), 'base64') "
        "where wendal_server_id = " + std::to_string(server.id);
    Samples allNewPut, allNewSetconf;
    for (int round = 0; round < options.rounds; ++round) {
        check(db.exec(newKeys), "change every key");
        allNewPut.values.push_back(listener.timePut(server.id));
        stripWritten(written, next);
        // The same file again: `wg setconf` removes and creates every peer whatever the
        // device holds, so this is what it costs for new keys too.
        allNewSetconf.values.push_back(wg("setconf", next));
    }
    require(peerState(iface).size() == afterPut.size(), "the device lost peers");
    const long peakMemory = listener.peakMemoryKiB();

    // The pieces of a PUT, run here on the same data.
    clients = db.select<Client>(kSelectClients, {server.id});
    require(clients.ok(), "select clients failed");
    listener.timePut(empty.id);  // warm the empty server's path once
    Samples emptyPut = timeRepeated(options.rounds, [&] { listener.timePut(empty.id); });
    Samples select = timeRepeated(options.rounds, [&] {
        auto rows = db.select<Client>(kSelectClients, {server.id});
        require(rows.ok(), "select clients failed");
    });
    std::string text;
    Samples render = timeRepeated(options.rounds, [&] {
        check(wendal::wireguard::checkConfigValues(server, *clients), "checkConfigValues");
        text = wendal::wireguard::renderConfig(server, *clients);
    });
    const std::string scratch = (work.path() / "scratch.conf").string();
    Samples writeFile = timeRepeated(options.rounds, [&] { check(wendal::wireguard::replaceFile(scratch, text), "replaceFile"); });
    auto control = wendal::wireguard::Control::open();
    require(control.ok(), "open the WireGuard control");
    Samples read = timeRepeated(options.rounds, [&] { require(control->readDevice(iface).ok(), "readDevice"); });
    auto current = control->readDevice(iface);
    require(current.ok(), "readDevice");
    Samples build = timeRepeated(options.rounds, [&] {
        auto config = wendal::wireguard::buildDeviceConfig(server, *clients);
        require(config.ok(), "buildDeviceConfig failed");
        auto change = wendal::wireguard::changeBetween(*current, wendal::wireguard::intendedState(*config));
        require(change.empty(), "the device differs from the database");
    });
    const std::vector<std::string> setconfNowhere = {"wg", "setconf", "wgbenchnone", next.string()};
    Samples setconfOwn = timeRepeated(options.rounds, [&] { timeCommand(setconfNowhere, false); });

    std::printf("\n%d peers on wireguard-go device %s, %d rounds (ms):\n", options.peers, iface.c_str(), options.rounds);
    std::printf("  %-44s %9s %9s\n", "", "median", "min");
    printRow("nothing changed: PUT", samePut);
    printRow("nothing changed: wg syncconf", sameSyncconf);
    printRow("nothing changed: wg setconf", sameSetconf);
    printRow("one client added: PUT", addedPut);
    printRow("one client added: wg syncconf", addedSyncconf);
    printRow("one client added: wg setconf", addedSetconf);
    printRow("every key changed: PUT", allNewPut);
    printRow("every key changed: wg setconf", allNewSetconf);
    const double addedToSync = addedPut.median() / addedSyncconf.median();
    const double addedToSet = addedPut.median() / addedSetconf.median();
    const double allNewToSet = allNewPut.median() / allNewSetconf.median();
    printRatio("one added: PUT / wg syncconf", addedToSync, "<= 1.0", addedToSync <= kAddedToSyncconf);
    printRatio("one added: PUT / wg setconf", addedToSet, "<= 0.1", addedToSet <= kAddedToSetconf);
    printRatio("every key changed: PUT / wg setconf", allNewToSet, "<= 1.0", allNewToSet <= kAllNewToSetconf);
    std::printf("  %-44s %9.2f\n", "one added: PUT / wg syncconf (median of rounds)", pairedRatio(addedPut, addedSyncconf).median());
    std::printf("  %-44s %9.2f\n", "all new: PUT / wg setconf (median of rounds)", pairedRatio(allNewPut, allNewSetconf).median());
    std::printf("  %-44s %6ld KiB (%ld KiB before the first PUT, %ld KiB after the one-client pushes)\n",
                "listener peak memory (VmHWM)", peakMemory, idleMemory, addedMemory);

    std::printf("\nThe pieces of a PUT, timed in this process (ms):\n");
    std::printf("  %-44s %9s %9s\n", "", "median", "min");
    printRow("PUT of a server without clients", emptyPut);
    printRow("select the clients (DbMap::select)", select);
    printRow("checkConfigValues + renderConfig", render);
    printRow("replaceFile (write, fsync, rename)", writeFile);
    printRow("Control::readDevice (get=1)", read);
    printRow("buildDeviceConfig + intendedState + changeBetween", build);
    printRow("wg setconf to a missing device (start, parse)", setconfOwn);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--peers=")) options.peers = std::atoi(argv[i] + 8);
        else if (arg.starts_with("--rounds=")) options.rounds = std::atoi(argv[i] + 9);
        else if (arg.starts_with("--status-rounds=")) options.statusRounds = std::atoi(argv[i] + 16);
        else if (arg == "--status-only") options.statusOnly = true;
        else throw std::runtime_error("unknown argument " + std::string(arg) +
                                      "; usage: listener_bench [--peers=N] [--rounds=N] [--status-rounds=N] [--status-only]");
    }
    require(options.peers > 0 && options.peers < 16'000'000 && options.rounds > 0 && options.statusRounds > 0,
            "--peers, --rounds and --status-rounds must be positive");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "listener_bench runs wireguard-go and its own PostgreSQL: run it as root\n");
        return 1;
    }
    // The test support library knows where the build put scripts/ and the product;
    // WENDAL_SCRIPTS and WENDAL_EXECUTABLE override it.
    try {
        runBenchmark(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "listener_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
