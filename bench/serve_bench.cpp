// What `serve` costs: requests per second for one file of the compiled-in front end,
// against nginx serving the same bytes from disk, both driven by wrk on loopback; and
// the resident memory of `serve` when idle and while 1,000 keep-alive connections are
// open. A plain program printing a table (the figures come from wrk and /proc).
//
// Needs wrk and nginx on the path (bench/setup installs them) and, like the other
// benchmarks, root for the PostgreSQL cluster that `serve` prepares at start:
//   serve_bench [--file=static/<name>] [--seconds=N] [--rounds=N] [--connections=N]
// The file must be in the tree that was compiled in (static/ at build time); without
// --file the largest file of the tree is taken.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/test_database.hpp"
#include "web/static_tree.hpp"

namespace {

namespace fs = std::filesystem;

// Limits that main compares with the measured figures at the end. The memory ones are in KiB, the
// unit /proc reports, so 16 * 1024 is 16 MiB. The target column of the printed table holds its own
// literal texts, so a change here has to be repeated there.
constexpr double kThroughputTarget = 0.8;  // of nginx's requests per second
constexpr long kIdleTargetKib = 16 * 1024;
constexpr long kConnectionsTargetKib = 64 * 1024;

// connections is the number of idle keep-alive connections held open for the memory reading, while
// wrkConnections is the load wrk applies in the throughput rounds. parse has no option for
// wrkConnections.
struct Options {
    std::string file;
    int seconds = 5;
    int rounds = 3;
    int connections = 1000;
    int wrkConnections = 32;
};

// The message is built before the condition is looked at, so an argument such as a report joined
// to a text is assembled even when the check passes.
void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

// popen captures standard output only, which is why callers add 2>&1 to get error text into the
// result. Output is read to its end before pclose collects the exit status. A non-zero status or
// death by a signal throws, with the output in the message.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    require(pipe != nullptr, "cannot run " + command);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    int status = ::pclose(pipe);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, command + " failed:\n" + out);
    return out;
}

// For field "VmRSS" and a line "VmRSS:   5120 kB", parsing starts just after the colon, strtol
// skips the blanks and the result is 5120. When the file cannot be read or holds no such line, the
// result is -1.
long statusKib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value. An odd count
// gives the middle one, an even count the mean of the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Requests per second from wrk's report.
double wrk(const Options& options, unsigned short port, const std::string& path) {
    std::string out = run("wrk -t2 -c" + std::to_string(options.wrkConnections) + " -d" +
                          std::to_string(options.seconds) + "s http://127.0.0.1:" + std::to_string(port) + path +
                          " 2>&1");
    size_t at = out.find("Requests/sec:");
    require(at != std::string::npos, "no figure from wrk:\n" + out);
    // wrk prints these lines only when there were such failures. A rate that counts failed or
    // refused requests would not be comparable between the two servers, so the run is abandoned.
    require(out.find("Non-2xx") == std::string::npos && out.find("Socket errors") == std::string::npos,
            "wrk saw errors:\n" + out);
    // 13 is the length of "Requests/sec:"; strtod skips the blanks that follow it.
    return std::strtod(out.c_str() + at + 13, nullptr);
}

// One GET on a connection that then stays open.
int openKeptAlive(unsigned short port, const std::string& path) {
    // The returned descriptor belongs to the caller, who must close it. The request has no
    // Connection header because HTTP/1.1 connections persist by default.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    require(fd >= 0, "socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect failed");
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    // The request is short enough to go out in one call, so a partial send is treated as a failure
    // rather than continued.
    require(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()),
            "send failed");
    std::string answer;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        require(n > 0, "connection closed early");
        answer.append(buf, static_cast<size_t>(n));
        // The header end may arrive split over several reads, so the whole answer so far is
        // searched until it is found. After that this block is skipped and length stays fixed.
        if (headerEnd == std::string::npos && (headerEnd = answer.find("\r\n\r\n")) != std::string::npos) {
            size_t at = answer.find("Content-Length: ");
            require(at != std::string::npos && at < headerEnd, "no Content-Length");
            // 16 is the length of "Content-Length: ". The search is case-sensitive, so it relies
            // on the server spelling the header this way.
            length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
            require(answer.rfind("HTTP/1.1 200", 0) == 0, "not 200: " + answer.substr(0, 40));
        }
        // The 4 is the blank line's "\r\n\r\n". With headers ending at 120 and a body of 1000
        // bytes, the answer is complete at 1124. Reading all of it means the connection is idle,
        // not mid-transfer, when memory is measured.
        if (headerEnd != std::string::npos && answer.size() >= headerEnd + 4 + length) return fd;
    }
}

struct Nginx {
    Nginx(const fs::path& dir, unsigned short port) : dir_(dir) {
        std::ofstream conf(dir / "nginx.conf");
        // A root nginx would otherwise run its workers as an unprivileged user, who may lack
        // access to the files. The high keepalive_requests keeps nginx from closing connections in
        // mid-run, which would add reconnects to its figure.
        conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
             << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "nginx-error.log").string()
             << " warn;\nevents { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
             << "  types { text/javascript js; text/css css; application/json json; }\n"
             << "  client_body_temp_path " << dir.string() << "/tmp;\n  proxy_temp_path " << dir.string()
             << "/tmp;\n  fastcgi_temp_path " << dir.string() << "/tmp;\n  uwsgi_temp_path " << dir.string()
             << "/tmp;\n  scgi_temp_path " << dir.string() << "/tmp;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (dir / "www").string() << ";\n  }\n}\n";
        // Flushes the configuration to disk before nginx is started and reads it.
        conf.close();
        fs::create_directories(dir / "tmp");
        // The configuration leaves nginx's default of going into the background, so the command
        // returns while the server goes on running. main therefore waits for the port separately.
        run("nginx -p " + dir.string() + " -c " + (dir / "nginx.conf").string() + " 2>&1");
    }
    ~Nginx() {
        std::ifstream pidFile(dir_ / "nginx.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) ::kill(pid, SIGQUIT);
    }
    fs::path dir_;
};

// Tries up to 100 times with 50 ms between attempts, so about 5 seconds pass before it gives up.
// Each attempt uses a fresh socket.
void waitForPort(unsigned short port) {
    for (int i = 0; i < 100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("port " + std::to_string(port) + " never opened");
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Returns the text after the prefix, or null when arg does not start with it: "--rounds=5"
        // gives "5". The pointer leads into arg, so it is valid only within this pass of the loop.
        auto value = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
        };
        if (const char* v = value("--file=")) options.file = v;
        else if (const char* v = value("--seconds=")) options.seconds = std::atoi(v);
        else if (const char* v = value("--rounds=")) options.rounds = std::atoi(v);
        else if (const char* v = value("--connections=")) options.connections = std::atoi(v);
        else throw std::runtime_error("unknown option " + arg);
    }
    return options;
}

// The named file of the compiled-in tree, or its largest.
std::pair<std::string, std::string> pickFile(const std::string& wanted) {
    auto tree = wendal::web::embeddedStaticTree();
    if (!wanted.empty()) {
        auto entry = tree->open(wanted);
        require(entry.ok() && !entry->directory, wanted + " is not a file of the compiled-in tree");
        return {wanted, std::string(entry->content)};
    }
    std::pair<std::string, std::string> best;
    // A std::function, because the lambda has to call itself for subdirectories. Names keep their
    // "static/" prefix, which main turns into the URL path.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        auto entries = tree->list(dir);
        if (!entries) return;
        for (const auto& e : *entries) {
            std::string name = dir + "/" + e.name;
            if (e.directory) {
                walk(name);
                continue;
            }
            auto file = tree->open(name);
            // Strictly greater, so the first of several equally large files wins and an empty file
            // is never chosen.
            if (file && file->content.size() > best.second.size()) best = {name, std::string(file->content)};
        }
    };
    walk("static");
    require(!best.first.empty(), "the compiled-in tree holds no file; build with files in static/");
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parse(argc, argv);
        // 1,000 connections need 1,000 descriptors here and as many in `serve`.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Must happen before `serve` is started, since a child process inherits the limits of its
        // parent.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);

        auto [name, content] = pickFile(options.file);
        std::string path = "/" + name;
        fs::path dir = fs::temp_directory_path() / ("wendal-serve-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "www" / fs::path(name).parent_path());
        // The file sits under www at the same relative path, so one URL path works for both
        // servers. The temporary stream is closed at the end of the statement, before nginx
        // starts.
        std::ofstream(dir / "www" / name, std::ios::binary) << content;

        // Declared before serve, so it is destroyed after it and the database outlives the process
        // using it.
        wendal::test::PrivateCluster cluster;
        unsigned short servePort = wendal::test::freePort();
        unsigned short nginxPort = wendal::test::freePort();
        wendal::test::ProductProcess serve(
            {{"serve"},
             {{"DATABASE_URL", cluster.url()}, {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(servePort)},
              {"ENV", std::nullopt}},
             dir.string()});
        require(serve.waitForPort(servePort), "serve did not start:\n" + serve.err());
        Nginx nginx(dir, nginxPort);
        waitForPort(nginxPort);

        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Read before any file is requested; later readings include memory the process has kept
        // from earlier work.
        long idleKib = statusKib(serve.pid(), "VmRSS");

        std::vector<int> sockets;
        for (int i = 0; i < options.connections; ++i) sockets.push_back(openKeptAlive(servePort, path));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long connectedKib = statusKib(serve.pid(), "VmRSS");
        for (int fd : sockets) ::close(fd);

        std::printf("file %s, %zu bytes; wrk -t2 -c%d, %d s per run, %d rounds\n", name.c_str(), content.size(),
                    options.wrkConnections, options.seconds, options.rounds);
        std::vector<double> serveRates, nginxRates, ratios;
        for (int round = 0; round < options.rounds; ++round) {
            // Alternate who goes first, so that a drift in the machine's load hits both.
            double s = 0, n = 0;
            if (round % 2 == 0) {
                s = wrk(options, servePort, path);
                n = wrk(options, nginxPort, path);
            } else {
                n = wrk(options, nginxPort, path);
                s = wrk(options, servePort, path);
            }
            serveRates.push_back(s);
            nginxRates.push_back(n);
            // Ratios are taken within a round, whose two runs are close in time. Rates of 80, 90,
            // 100 against 100, 100, 200 give 0.8, 0.9, 0.5 and a median of 0.8, whereas dividing
            // the medians would give 0.9.
            ratios.push_back(s / n);
            std::printf("round %d: serve %.0f req/s, nginx %.0f req/s, ratio %.2f\n", round + 1, s, n, s / n);
        }
        // VmHWM is the kernel's high-water mark since the process started, so it covers the wrk
        // rounds too. It is printed without a target.
        long peakKib = statusKib(serve.pid(), "VmHWM");

        std::printf("\n%-44s %12s %10s\n", "figure", "value", "target");
        std::printf("%-44s %12.0f %10s\n", "serve, requests/s (median)", median(serveRates), "");
        std::printf("%-44s %12.0f %10s\n", "nginx, requests/s (median)", median(nginxRates), "");
        std::printf("%-44s %12.2f %10s\n", "serve / nginx (median of rounds)", median(ratios), ">= 0.80");
        std::printf("%-44s %9ld KiB %10s\n", "serve idle RSS", idleKib, "<= 16 MiB");
        std::printf("%-44s %9ld KiB %10s\n", ("serve RSS, " + std::to_string(options.connections) +
                                              " keep-alive connections").c_str(),
                    connectedKib, "<= 64 MiB");
        std::printf("%-44s %9ld KiB\n", "serve peak RSS (VmHWM) over the run", peakKib);
        // Missing a target changes only the printed verdict: the exit status is still 0, and 1 is
        // kept for runs that threw.
        bool met = median(ratios) >= kThroughputTarget && idleKib <= kIdleTargetKib &&
                   connectedKib <= kConnectionsTargetKib;
        std::printf("\ntargets %s\n", met ? "met" : "NOT met");
        fs::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serve_bench: %s\n", e.what());
        return 1;
    }
}
