// The config listener under load and under clients that misbehave: many keep-alive
// connections with and without the token (wrk), clients that stall in the middle of a
// header, and clients without a token that send large bodies. For each, the listener's
// threads and resident memory before, at the peak during, and after.
//
// Run as root (wireguard-go needs /dev/net/tun, the cluster is started through runuser),
// with wrk on the path:
//   listener_load_bench [--connections=1000] [--seconds=20]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/db_map.hpp"
#include "database/setup.hpp"
#include "load_usage.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "support/wireguard_host.hpp"

namespace {

using namespace wendal;
using namespace wendal::bench;
using Clock = std::chrono::steady_clock;

}  // namespace

// One listener process serves all four scenarios in turn. Each takes its own reading before it
// starts, so memory the process kept from an earlier scenario counts in the next one's "before",
// not in its growth.
int main(int argc, char** argv) {
    int connections = 1000, seconds = 20;
    // The offsets below are the prefix lengths: for "--connections=500", c_str() + 14 points at
    // "500". An argument that matches neither prefix is passed over silently, and atoi turns text
    // without a number into 0.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--connections=", 0) == 0) connections = std::atoi(arg.c_str() + 14);
        if (arg.rfind("--seconds=", 0) == 0) seconds = std::atoi(arg.c_str() + 10);
    }
    // Comes before anything is started, because child processes inherit resource limits: the
    // listener and wrk need a descriptor per connection as much as this process does.
    bench::raiseOpenFileLimit();

    try {
        // Declared first, so destroyed last: the listener and the host, declared further down, are
        // gone before their database stops.
        test::PrivateCluster cluster;
        auto db = prepareDatabase(cluster.url());
        if (!db) throw std::runtime_error(db.error().message);
        test::WireguardHost host(**db);
        for (int i = 0; i < 10; ++i) host.addClient("c" + std::to_string(i), host.net + std::to_string(i + 10) + "/32");

        const std::string token = "bench-token";
        unsigned short port = test::freePort();
        auto env = host.environment(cluster.url());
        env["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
        env["CONFIG_TOKEN"] = token;
        test::ProductProcess listener(test::ProcessOptions{{"config"}, env, host.workDir.string()});
        if (!listener.waitForPort(port)) throw std::runtime_error("listener did not start: " + listener.err());
        const std::string path = "/api/config/" + std::to_string(host.server.id);
        // Fills the device once and proves that path and token work, so the authorised load below
        // repeats a push that has already succeeded.
        if (test::httpRequest(port, "PUT", path, {{"Authorization", "Bearer " + token}}).status != 204)
            throw std::runtime_error("first PUT failed: " + listener.err());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int pid = listener.pid();

        // 1. wrk, keep-alive connections, with and without the token.
        for (bool authorised : {true, false}) {
            // The temporary stream is destroyed at the end of its statement, which flushes and
            // closes the script before wrk reads it. The second pass truncates the file, so no
            // Authorization line is left over from the first.
            std::string script = (host.workDir / "put.lua").string();
            std::ofstream(script) << "wrk.method = \"PUT\"\n"
                                  << (authorised ? "wrk.headers[\"Authorization\"] = \"Bearer " + token + "\"\n" : "");
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            // Blocks until wrk ends, while the sampler goes on measuring. --latency makes wrk
            // print the percentiles that the "99%" lookup needs, and 2>&1 brings its error
            // messages into the same text.
            std::string out = run("wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                                  "s --timeout 30s --latency -s " + script + " http://127.0.0.1:" +
                                  std::to_string(port) + path + " 2>&1");
            // Stopped before the wait below, so that the peak covers the load and not the
            // settling.
            Usage during = sampler.stop();
            // Requests wrk gave up on may still wait for the listener's lock; "after" is
            // when their threads are gone (or a minute has passed).
            auto ended = Clock::now();
            while (usageOf(pid).threads > before.threads && Clock::now() - ended < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            char settled[64];
            // A figure of about 60 can mean that the wait ran out with threads still above the
            // "before" count. The polling step makes it coarse by about 0.1 s.
            std::snprintf(settled, sizeof settled, "  settled %.1f s after wrk",
                          std::chrono::duration<double>(Clock::now() - ended).count());
            report(std::string("wrk ") + (authorised ? "authorised" : "unauthorised") + " -c" +
                       std::to_string(connections),
                   before, during, usageOf(pid),
                   lineStartingWith(out, "Requests/sec:") + "  p99 " + lineStartingWith(out, "99%") + "  " +
                       lineStartingWith(out, "Non-2xx") + "  " + lineStartingWith(out, "Socket errors") + settled);
        }

        // 2. 300 clients stalled inside a header just under the 64 KiB limit, then 300
        //    whose header passes it (answered 431 and closed).
        for (size_t pad : {60u * 1024, 1024u * 1024}) {
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            std::vector<int> fds;
            for (int i = 0; i < 300; ++i) {
                int fd = connectTo(port);
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                // No blank line ends the header, so the request stays incomplete. 60 KiB of
                // padding is 61,440 bytes, which leaves room below 65,536 for the other lines; 1
                // MiB is far past it. The socket is non-blocking because a send that size could
                // otherwise stall this loop, and a partial send is accepted.
                std::string header = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(pad, 'p');
                (void)::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
                // Kept open until the peak has been taken: closing a socket would end its stall.
                fds.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            Usage during = sampler.stop();
            for (int fd : fds) ::close(fd);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            report("300 slow clients, header " + std::to_string(pad / 1024) + " KiB", before, during, usageOf(pid));
        }

        // 3. 20 clients without a token, each sending a 64 MiB body.
        {
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            // Shared by the 20 sender threads, hence atomic. They capture it by reference, so they
            // must be joined before this block ends.
            std::atomic<long> sentTotal{0};
            std::vector<std::thread> senders;
            for (int i = 0; i < 20; ++i) {
                senders.emplace_back([&] {
                    int fd = connectTo(port);
                    // 67108864 is 64 * 1048576, exactly the 64 chunks of 1 << 20 bytes sent below.
                    std::string header = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n";
                    sendAll(fd, header);
                    std::string chunk(1 << 20, 'b');
                    for (int k = 0; k < 64; ++k) {
                        if (!sendAll(fd, chunk)) break;
                        // Reached only after a whole chunk went out; one that fails partway adds
                        // nothing.
                        sentTotal += static_cast<long>(chunk.size());
                    }
                    ::close(fd);
                });
            }
            auto start = Clock::now();
            for (auto& t : senders) t.join();
            double took = std::chrono::duration<double>(Clock::now() - start).count();
            Usage during = sampler.stop();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            char extra[128];
            // A successful send only means the bytes reached a socket buffer, so this is no
            // measure of what the listener read.
            std::snprintf(extra, sizeof extra, "%.0f MiB accepted by the kernel in %.1f s", sentTotal / 1048576.0, took);
            report("20 unauthorised 64 MiB bodies", before, during, usageOf(pid), extra);
        }

        // 4. One chunked 100 MiB body without a token.
        {
            Usage before = usageOf(pid);
            Sampler sampler(pid);
            int fd = connectTo(port);
            sendAll(fd, "PUT " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            // The chunk size is hexadecimal: 100000 is 1,048,576, the 1 << 20 bytes that follow.
            // The two must change together.
            std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
            // Counts whole chunks, each 1 MiB, so it is also the figure reported. The terminating
            // zero-length chunk is never sent; the connection just closes.
            int sent = 0;
            while (sent < 100 && sendAll(fd, chunk)) ++sent;
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Usage during = sampler.stop();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            report("1 unauthorised chunked 100 MiB body", before, during, usageOf(pid),
                   std::to_string(sent) + " MiB accepted by the kernel");
        }
    } catch (const std::exception& e) {
        // Unwinding has already destroyed the listener, host and cluster here; reports of finished
        // scenarios stand.
        std::fprintf(stderr, "listener_load_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
