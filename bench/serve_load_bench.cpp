// `serve` under load and under callers that misbehave, against an HTTPS introspection
// stand-in (tests/standin/web_standin.*) with an ordinary listen backlog (511, Node's
// default) that counts the connections it accepts and holds at once:
//   1. wrk with many keep-alive connections GETting the server list with a token the
//      provider calls active;
//   2. callers that give up after 0.5 s while the provider takes 10 s to answer;
//   3. callers without a token that send 64 MiB bodies.
// For each, serve's threads and resident memory before, at the peak during, and after,
// and what the provider saw.
//
// Run as root (the PostgreSQL cluster is started through runuser), with wrk on the path
// (bench/setup):
//   serve_load_bench [--connections=1000] [--seconds=20] [--provider-ms=0]
// WENDAL_EXECUTABLE runs another build of the product, for a before/after comparison.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "load_usage.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "web_standin.hpp"

namespace {

using namespace wendal;
using namespace wendal::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kListPath = "/api/management/server";
constexpr const char* kToken = "bench-token";

// Discovery, and introspection calling every token active after the delay of the phase.
struct Provider {
    explicit Provider(const test::ThrowawayCa& ca)
        : standin(ca, [this](const http::Request& request) { return answer(request); }, 511) {}

    http::Response answer(const http::Request& request) {
        http::Response r{http::StatusCode::ok, 11};
        r.set(http::Field::content_type, "application/json");
        std::string base = "https://" + std::string(request[http::Field::host]);
        if (request.target() == "/.well-known/openid-configuration") {
            r.body() = R"({"issuer":")" + base + R"(","token_endpoint":")" + base +
                       R"(/token","introspection_endpoint":")" + base + R"(/token/introspection"})";
            return r;
        }
        r.body() = R"({"active":true,"sub":"bench"})";
        if (int delay = delayMs.load(); delay > 0) r.set(test::kDelayHeader, std::to_string(delay));
        return r;
    }

    std::atomic<int> delayMs{0};
    test::WebStandin standin;
};

// The line of wrk's report that holds what, or "none" (wrk leaves out error lines when
// there were none).
std::string wrkLine(const std::string& report, const std::string& what) {
    size_t at = report.find(what);
    if (at == std::string::npos) return what + " none";
    size_t start = report.rfind('\n', at);
    size_t end = report.find('\n', at);
    std::string line = report.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
    return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::string providerFigures(const Provider& provider, int acceptedBefore) {
    return "provider: " + std::to_string(provider.standin.connections() - acceptedBefore) + " connections opened, " +
           std::to_string(provider.standin.peakConnections()) + " at most at once (so far), " +
           std::to_string(provider.standin.openConnections()) + " open now";
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 1000, seconds = 20, providerMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--connections=", 0) == 0) connections = std::atoi(arg.c_str() + 14);
        if (arg.rfind("--seconds=", 0) == 0) seconds = std::atoi(arg.c_str() + 10);
        if (arg.rfind("--provider-ms=", 0) == 0) providerMs = std::atoi(arg.c_str() + 14);
    }
    bench::raiseOpenFileLimit();

    try {
        test::PrivateCluster cluster;
        test::ThrowawayCa ca;
        Provider provider(ca);
        fs::path workDir = fs::temp_directory_path() / ("wendal-serve-load-" + std::to_string(::getpid()));
        fs::create_directories(workDir);

        unsigned short port = test::freePort();
        test::ProductProcess serve(test::ProcessOptions{
            {"serve"},
            {{"DATABASE_URL", cluster.url()},
             {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(port)},
             {"ENV", std::nullopt},
             {"OIDC_DOMAIN", provider.standin.hostPort()},
             {"OIDC_SERVER_CLIENT_ID", "bench"},
             {"OIDC_SERVER_CLIENT_SECRET", "secret"},
             {"SSL_CERT_FILE", ca.caFile().string()}},
            workDir.string()});
        if (!serve.waitForPort(port)) throw std::runtime_error("serve did not start: " + serve.err());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int pid = serve.pid();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + kListPath;

        // 1. wrk with a token the provider calls active.
        {
            provider.delayMs = providerMs;
            int accepted = provider.standin.connections();
            size_t loggedBefore = serve.err().size();
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            std::string out = run("wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                                  "s --timeout 30s --latency -H 'Authorization: Bearer " + kToken + "' " + url +
                                  " 2>&1");
            Usage during = sampler.stop();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            std::string log = serve.err().substr(loggedBefore);
            report("wrk, active token, -c" + std::to_string(connections), before, during, usageOf(pid),
                   lineStartingWith(out, "Requests/sec:"));
            std::printf("    %s\n    latency %s, %s\n    %s\n    %s\n    %s\n", wrkLine(out, "requests in").c_str(),
                        wrkLine(out, "50%").c_str(), wrkLine(out, "99%").c_str(), wrkLine(out, "Non-2xx").c_str(),
                        wrkLine(out, "Socket errors").c_str(), providerFigures(provider, accepted).c_str());
            std::printf("    serve logged %zu refusals (%zu naming a reset connection)\n",
                        occurrences(log, "warning: unauthorized"), occurrences(log, "reset by peer"));
            std::fflush(stdout);
        }

        // 2. Callers that give up after 0.5 s while the provider takes 10 s.
        {
            provider.delayMs = 10'000;
            int accepted = provider.standin.connections();
            constexpr int kLeavers = 200;
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            std::vector<int> fds;
            for (int i = 0; i < kLeavers; ++i) {
                int fd = connectTo(port);
                sendAll(fd, std::string("GET ") + kListPath + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                                "\r\n\r\n");
                fds.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            int openWhileWaiting = provider.standin.openConnections();
            for (int fd : fds) ::close(fd);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Usage during = sampler.stop();
            Usage oneSecondLater = usageOf(pid);
            int openAfter = provider.standin.openConnections();
            report(std::to_string(kLeavers) + " callers leaving after 0.5 s", before, during, oneSecondLater,
                   "provider connections open: " + std::to_string(openWhileWaiting) + " while they waited, " +
                       std::to_string(openAfter) + " 1 s after they left");
            std::printf("    %s\n", providerFigures(provider, accepted).c_str());
            // Let the provider's held answers run out before the next phase.
            for (auto end = Clock::now() + std::chrono::seconds(15);
                 provider.standin.openConnections() > 16 && Clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            provider.delayMs = 0;
        }

        // 3. Callers without a token sending 64 MiB bodies.
        for (int senders : {6, 20}) {
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            std::atomic<long> sentTotal{0};
            std::atomic<int> refused{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < senders; ++i) {
                threads.emplace_back([&] {
                    int fd = connectTo(port);
                    sendAll(fd, std::string("POST ") + kListPath +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n");
                    std::string chunk(1 << 20, 'b');
                    for (int k = 0; k < 64; ++k) {
                        if (!sendAll(fd, chunk)) break;
                        sentTotal += static_cast<long>(chunk.size());
                    }
                    char answer[64] = {};
                    if (::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer).rfind("HTTP/1.1 401", 0) == 0)
                        ++refused;
                    ::close(fd);
                });
            }
            auto start = Clock::now();
            for (auto& t : threads) t.join();
            double took = std::chrono::duration<double>(Clock::now() - start).count();
            Usage during = sampler.stop();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            char extra[160];
            std::snprintf(extra, sizeof extra, "%d answered 401; %.0f MiB accepted by the kernel in %.1f s",
                          refused.load(), sentTotal / 1048576.0, took);
            report(std::to_string(senders) + " unauthorised 64 MiB bodies", before, during, usageOf(pid), extra);
        }
        fs::remove_all(workDir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serve_load_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
