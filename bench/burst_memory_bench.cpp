// Whether `serve` and `config` give their memory back after a burst: each is loaded by wrk
// with 1,000 keep-alive connections, and its resident memory is read when idle before,
// at the peak during, and 1, 5 and 10 s after the load. Target: 10 s after, at most 1.5
// times the idle figure of the process's start. A plain program printing a table.
//
// Needs wrk on the path (bench/setup installs it) and, like the other benchmarks, root
// for the PostgreSQL cluster both services prepare at start:
//   burst_memory_bench [--connections=N] [--seconds=N]
// WENDAL_EXECUTABLE names another build of the product to measure.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_usage.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "web_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendal;
using bench::lineStartingWith;
using bench::run;
using bench::Sampler;
using bench::Usage;
using bench::usageOf;

// Compared with the resident memory read once after the process started, not with the reading just
// before each load.
constexpr double kTargetRatio = 1.5;

struct Options {
    int connections = 1000;
    int seconds = 10;
};

// Counts the entries of /proc/<pid>/fd. The error_code overloads keep it from throwing: if the
// directory can't be opened, for instance because the process has ended, the result is 0.
long descriptorsOf(int pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

http::Response providerAnswer(const http::Request& request) {
    http::Response r{http::StatusCode::ok, 11};
    r.set(http::Field::content_type, "application/json");
    std::string base = "https://" + std::string(request[http::Field::host]);
    // Any target other than the discovery path counts as introspection and gets an active token,
    // so every bearer value is accepted.
    if (request.target() == "/.well-known/openid-configuration")
        r.body() = R"({"issuer":")" + base + R"(","token_endpoint":")" + base +
                   R"(/token","introspection_endpoint":")" + base + R"(/introspect"})";
    else
        r.body() = R"({"active":true,"sub":"bench","client_id":"web","scope":"openid","exp":4102444800})";
    return r;
}

// One kind of request to repeat. The same fields drive the single probe and the wrk script, so
// both send the same thing.
struct Load {
    std::string name;
    std::string method;
    std::string path;
    int status;  // what every answer must be
    // Empty means that no Authorization header is sent; the default lets most loads leave it out.
    std::string authorization = {};
};

// One wrk run against a started service, with its memory before, during and after.
bool measure(const Options& options, const test::ProductProcess& process, unsigned short port, const Load& load,
             long startKib, const fs::path& dir) {
    int pid = process.pid();
    std::map<std::string, std::string> headers;
    if (!load.authorization.empty()) headers["Authorization"] = load.authorization;
    // One request before the load, because the wrk output isn't checked for status codes: a wrong
    // answer here stops the run before a load of the wrong kind is measured.
    test::HttpAnswer probe = test::httpRequest(port, load.method, load.path, headers);
    if (probe.status != load.status)
        throw std::runtime_error(load.name + ": answered " + std::to_string(probe.status) + "\n" + process.err());

    fs::path script = dir / "method.lua";
    // Rewritten for each load under the same name. The stream is a temporary, closed at the end of
    // this statement, so the script is complete on disk before wrk reads it.
    std::ofstream(script) << "wrk.method = \"" << load.method << "\"\n"
                          << (load.authorization.empty()
                                  ? ""
                                  : "wrk.headers[\"Authorization\"] = \"" + load.authorization + "\"\n");
    // Read after the probe and after any earlier loads on this process, so it may be above the
    // idle figure; it is printed but takes no part in the ratio.
    Usage before = usageOf(pid);
    // Started before wrk and stopped after it, so that the peak covers the whole load.
    Sampler sampler(pid);
    // With the defaults this runs wrk -t2 -c1000 -d10s. Its error output is merged in, so that
    // messages printed there are captured too.
    std::string out = run("wrk -t2 -c" + std::to_string(options.connections) + " -d" + std::to_string(options.seconds) +
                          "s --timeout 10s -s " + script.string() + " http://127.0.0.1:" + std::to_string(port) +
                          load.path + " 2>&1");
    // Taken before the sampler is stopped, so the time that stopping takes doesn't shift the
    // readings after the load.
    auto ended = std::chrono::steady_clock::now();
    Usage peak = sampler.stop();
    std::vector<Usage> after;
    for (int second : {1, 5, 10}) {
        // Each wait aims at a fixed moment after the end of the load, so the pauses are about 1, 4
        // and 5 s and the time spent on a reading doesn't add up.
        std::this_thread::sleep_for(ended + std::chrono::seconds(second) - std::chrono::steady_clock::now());
        after.push_back(usageOf(pid));
    }
    // Only the 10 s reading is judged. From 20,000 KiB at start, 30,000 KiB gives 1.50 and still
    // meets the target, 30,200 gives 1.51 and misses it.
    double ratio = static_cast<double>(after.back().rssKiB) / static_cast<double>(startKib);
    std::printf("%s: %s\n", load.name.c_str(), lineStartingWith(out, "Requests/sec:").c_str());
    // wrk prints this line only when there were such errors, so its absence is the normal case and
    // prints nothing.
    std::string errors = lineStartingWith(out, "Socket errors");
    if (errors != "(missing)") std::printf("  %s\n", errors.c_str());
    std::printf("  RSS KiB: before %ld, peak %ld (%ld threads), after 1 s %ld, 5 s %ld, 10 s %ld (anonymous %ld, "
                "%ld descriptors open)\n",
                before.rssKiB, peak.rssKiB, peak.threads, after[0].rssKiB, after[1].rssKiB, after[2].rssKiB,
                after[2].anonKiB, descriptorsOf(pid));
    std::printf("  10 s after / idle at start (%ld KiB): %.2f (target <= %.1f)\n\n", startKib, ratio, kTargetRatio);
    // A load takes about 20 s with the defaults; flushing shows each result as it comes, even when
    // the output goes to a pipe or file.
    std::fflush(stdout);
    return ratio <= kTargetRatio;
}

// Gives the denominator for every ratio of this process, so it must be called before the first
// load. The two seconds let start-up work finish first.
long settledIdle(const test::ProductProcess& process) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Usage idle = usageOf(process.pid());
    std::printf("idle: RSS %ld KiB (anonymous %ld), %ld threads, %ld descriptors open\n\n", idle.rssKiB, idle.anonKiB,
                idle.threads, descriptorsOf(process.pid()));
    return idle.rssKiB;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The offsets 14 and 10 are the lengths of the two option prefixes. Anything else throws,
        // and main reports it before a service is started.
        if (arg.rfind("--connections=", 0) == 0) options.connections = std::atoi(arg.c_str() + 14);
        else if (arg.rfind("--seconds=", 0) == 0) options.seconds = std::atoi(arg.c_str() + 10);
        else throw std::runtime_error("unknown option " + arg);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parse(argc, argv);
        // wrk's connections need descriptors here; the services raise their own limit.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // Raising the soft limit as far as the hard one needs no privilege, and child processes
        // such as wrk inherit it.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);

        // The process id in the name keeps runs at the same time from overwriting each other's wrk
        // script.
        fs::path dir = fs::temp_directory_path() / ("wendal-burst-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The cluster, CA and provider are declared outside the two blocks below, so they outlive
        // the services that depend on them.
        test::PrivateCluster cluster;
        test::ThrowawayCa ca;
        test::WebStandin provider(ca, providerAnswer);
        bool met = true;

        {
            // The block ends the life of serve before config is started, so the two aren't
            // measured side by side.
            unsigned short port = test::freePort();
            test::ProductProcess serve({{"serve"},
                                        {{"DATABASE_URL", cluster.url()},
                                         {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                                         {"ENV", std::nullopt},
                                         {"OIDC_DOMAIN", provider.hostPort()},
                                         {"SSL_CERT_FILE", ca.caFile().string()}},
                                        dir.string()});
            // The port must answer before the idle reading, otherwise that would catch a process
            // still starting.
            if (!serve.waitForPort(port)) throw std::runtime_error("serve did not start:\n" + serve.err());
            std::printf("serve, wrk -c%d for %d s\n", options.connections, options.seconds);
            long idle = settledIdle(serve);
            // Every answer's body is a copy of the file: 100 KB per connection in flight.
            met &= measure(options, serve, port, {"serve, GET /static/lib/alpine.js (100 KB)", "GET",
                                                  "/static/lib/alpine.js", 200}, idle, dir);
            // &= doesn't short-circuit, so this load runs even when an earlier one missed the
            // target. It starts from whatever memory the last one left but is held to the same
            // idle figure.
            met &= measure(options, serve, port, {"serve, GET / (the index page)", "GET", "/", 200}, idle, dir);
            // Each request waits for the provider's answer over HTTPS.
            met &= measure(options, serve, port, {"serve, GET of the server list (token introspected)", "GET",
                                                  "/api/management/server", 200, "Bearer bench"}, idle, dir);
            met &= measure(options, serve, port, {"serve, GET of a missing file (404)", "GET", "/static/none.js", 404},
                           idle, dir);
        }
        {
            unsigned short port = test::freePort();
            test::ProductProcess listener({{"config"},
                                           {{"DATABASE_URL", cluster.url()},
                                            {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                                            {"CONFIG_TOKEN", "bench-token"}},
                                           dir.string()});
            if (!listener.waitForPort(port)) throw std::runtime_error("config did not start:\n" + listener.err());
            std::printf("config, wrk -c%d for %d s\n", options.connections, options.seconds);
            long idle = settledIdle(listener);
            // The service has a token configured and the load sends none, so what is measured is
            // the refusal of each request.
            met &= measure(options, listener, port, {"config, PUT without the token (401)", "PUT", "/api/config/1", 401},
                           idle, dir);
        }
        fs::remove_all(dir);
        // A missed target is only printed and the exit status stays 0; status 1 is kept for a run
        // that couldn't be carried out.
        std::printf("target %s\n", met ? "met" : "NOT met");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "burst_memory_bench: %s\n", e.what());
        return 1;
    }
}
