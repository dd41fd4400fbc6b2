/*
 * Runs one Prometheus process inside a temporary folder and queries it over loopback HTTP. start
 * writes the configuration, spawns the process and polls it until ready; it also sets port_ and
 * dir_, on which query, waitForSeries and log depend, so it has to come first. The destructor
 * waits for the process to end before it removes the folder, because the process writes its data
 * and log there.
 */
#include "support/prometheus_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"

extern char** environ;

namespace wendal::test {
namespace {

// Keeps letters, digits and -_.~ and turns every other byte into %XX, as PromQL is full of braces,
// quotes and operators. For '{' (0x7B) the high half gives 7 and the low half 11, so the result is
// %7B.
std::string urlEncode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 are valid for isalnum and give a table index from 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The answer, or status 0 while nothing listens yet.
HttpAnswer tryGet(unsigned short port, const std::string& target) {
    try {
        return httpRequest(port, "GET", target);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

bool PrometheusServer::installed() { return ::access(kBinary, X_OK) == 0; }

Status PrometheusServer::start(const std::map<std::string, std::string>& jobs) {
    std::string dir = (std::filesystem::temp_directory_path() / "wendal-prometheus.XXXXXX").string();
    if (!::mkdtemp(dir.data())) return Error("mkdtemp failed");
    // Set only once the folder exists, so the destructor has nothing to remove after a failed
    // mkdtemp.
    dir_ = dir;
    {
        // The inner block closes the stream, which flushes the file before Prometheus reads it.
        std::ofstream config(dir_ + "/prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nscrape_configs:\n";
        for (const auto& [job, target] : jobs)
            config << "  - job_name: '" << job << "'\n    static_configs:\n      - targets: ['" << target << "']\n";
    }
    port_ = freePort();
    const std::string configFlag = "--config.file=" + dir_ + "/prometheus.yml";
    const std::string storageFlag = "--storage.tsdb.path=" + dir_ + "/data";
    const std::string listenFlag = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string logFile = dir_ + "/log";
    // argv only points into the flag strings, so they are named variables that live until the
    // spawn.
    const char* argv[] = {kBinary, configFlag.c_str(), storageFlag.c_str(), listenFlag.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: standard output must already be the log when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, kBinary, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed spawn the value of pid_ is unspecified; -1 keeps the destructor from
        // signalling some other process.
        pid_ = -1;
        return Error("cannot start " + std::string(kBinary));
    }
    for (int attempt = 0; attempt < 300; ++attempt) {
        // A process that has ended, over a bad configuration for instance, is reported at once
        // with its log instead of after all 300 tries.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return Error("prometheus ended at its start:\n" + log());
        }
        if (tryGet(port_, "/-/ready").status == 200) return Status::success();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pid_ stays set here, so the destructor still ends the slow process.
    return Error("prometheus did not get ready in 30 s:\n" + log());
}

PrometheusServer::~PrometheusServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        // The overload with an error code does not throw on a file system error, which would end
        // the program in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

Result<nlohmann::json> PrometheusServer::query(const std::string& promql) const {
    HttpAnswer answer = tryGet(port_, "/api/v1/query?query=" + urlEncode(promql));
    if (answer.status != 200) return Error("query answered " + std::to_string(answer.status) + ": " + answer.body);
    // With false as the last argument a malformed body gives a discarded value instead of an
    // exception, so that is checked before the status is read.
    nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || body.value("status", "") != "success") return Error("query failed: " + answer.body);
    return body["data"]["result"];
}

nlohmann::json PrometheusServer::waitForSeries(const std::string& promql, size_t series,
                                               std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    // Starts as an empty array, so the caller gets an array even if no query ever succeeds.
    nlohmann::json last = nlohmann::json::array();
    for (;;) {
        // A failed query counts as "not yet" and leaves the last good result in place.
        if (auto result = query(promql); result && result->is_array()) {
            last = *result;
            if (last.size() >= series) return last;
        }
        // Checked after the query, so even a wait of zero asks once.
        if (std::chrono::steady_clock::now() > end) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::string PrometheusServer::log() const {
    std::ifstream in(dir_ + "/log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace wendal::test
