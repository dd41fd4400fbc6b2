#include "wireguard/systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/systemd_standin_process.hpp"

namespace wendal::wireguard {
namespace {

namespace fs = std::filesystem;
using test::SystemdStandin;

// wg exits with a non-zero status for an interface it cannot show, so the shell's exit status is
// the answer and the output is thrown away.
bool deviceExists(const std::string& iface) {
    return std::system(("wg show " + iface + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command wrote to standard output, including the final newline, or an empty
// string if the pipe cannot be opened. The exit status is not reported.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

class SystemdManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/wendal-systemd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Unique per process, so parallel runs do not fight over one device name.
        iface_ = "wgsd" + std::to_string(getpid());
        unit_ = "wg-quick@" + iface_ + ".service";
    }

    void TearDown() override {
        standin_.stop();
        // A test that failed half-way must not leave its device behind.
        if (deviceExists(iface_)) std::system(("ip link delete dev " + iface_).c_str());
        fs::remove_all(dir_);
    }

    // Starts the stand-in; connected() reaches it.
    void startStandin(const std::vector<std::string>& extraArgs = {}) {
        Status started = standin_.start(dir_ + "/systemd.sock", dir_ + "/calls", dir_, extraArgs);
        ASSERT_TRUE(started.ok()) << started.error().message;
    }

    void writeConfig() {
        const std::string path = dir_ + "/" + iface_ + ".conf";
        // The output of wg genkey ends in a newline, which is what puts MTU on a line of its own.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its permissions change.
        std::ofstream(path) << "[Interface]\n"
                            << "Address = 10.213.77.1/24\n"
                            << "PrivateKey = " << commandOutput("wg genkey")
                            << "MTU = 1420\n";
        // The file holds a private key, so group and others lose access to it.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Opens a fresh connection for the caller to own. The check is an EXPECT because gtest's
    // ASSERT macros return without a value and so need a void function.
    SystemdManager connected() {
        Result<SystemdManager> manager = SystemdManager::connect(standin_.address());
        EXPECT_TRUE(manager.ok()) << manager.error().message;
        return std::move(manager).value();
    }

    std::string dir_;
    std::string iface_;
    std::string unit_;
    SystemdStandin standin_;
};

TEST_F(SystemdManagerTest, ConnectingToAMissingSocketFails) {
    Result<SystemdManager> manager = SystemdManager::connect("unix:path=" + dir_ + "/missing.sock");
    ASSERT_FALSE(manager.ok());
    EXPECT_EQ(manager.error().message,
              "cannot connect to systemd at unix:path=" + dir_ + "/missing.sock: No such file or directory");
}

// The whole life of an interface's unit, one connection per operation as the product uses it.
TEST_F(SystemdManagerTest, CallsReachTheManagerAndDriveWgQuick) {
    writeConfig();
    startStandin();

    Status enabled = connected().enableUnitFiles(unit_);
    ASSERT_TRUE(enabled.ok()) << enabled.error().message;
    Status started = connected().startUnit(unit_);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(deviceExists(iface_));

    // Stopping and waiting share one connection, kept in a variable: stopUnit hands back a job
    // path, and waitForJob then follows that job. The device is expected to be gone after the
    // wait, not right after the stop call.
    SystemdManager manager = connected();
    auto stopped = manager.stopUnit(unit_);
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(stopped->rfind("/org/freedesktop/systemd1/job/", 0), 0u) << *stopped;
    Status finished = manager.waitForJob(*stopped, std::chrono::seconds(5));
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    EXPECT_FALSE(deviceExists(iface_));
    Status disabled = manager.disableUnitFiles(unit_);
    ASSERT_TRUE(disabled.ok()) << disabled.error().message;

    // The log is compared as a whole, so an extra call, a missing one or a different order fails
    // too.
    EXPECT_EQ(standin_.calls(), (std::vector<std::string>{
                                    "EnableUnitFiles " + unit_ + " runtime=false force=false",
                                    "StartUnit " + unit_ + " replace",
                                    "StopUnit " + unit_ + " replace",
                                    "DisableUnitFiles " + unit_ + " runtime=false",
                                }));
}

TEST_F(SystemdManagerTest, RefusalsCarryTheDBusErrorNameAndMessage) {
    struct Case {
        std::string method;
        std::function<Status(SystemdManager&, const std::string&)> call;
    };
    const std::vector<Case> cases = {
        {"EnableUnitFiles", [](SystemdManager& m, const std::string& u) { return m.enableUnitFiles(u); }},
        {"DisableUnitFiles", [](SystemdManager& m, const std::string& u) { return m.disableUnitFiles(u); }},
        {"StartUnit", [](SystemdManager& m, const std::string& u) { return m.startUnit(u); }},
        {"StopUnit",
         [](SystemdManager& m, const std::string& u) {
             // stopUnit returns a job path on success. Dropping it gives the four calls one
             // signature, so a single loop can run them.
             auto job = m.stopUnit(u);
             return job.ok() ? Status() : Status(job.error());
         }},
    };
    std::vector<std::string> extraArgs;
    for (const auto& c : cases) extraArgs.insert(extraArgs.end(), {"--fail-method", c.method});
    startStandin(extraArgs);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        SystemdManager manager = connected();
        Status status = c.call(manager, unit_);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, "systemd " + c.method + " " + unit_ +
                                              ": org.freedesktop.systemd1.NoSuchUnit: " + c.method + " of " +
                                              unit_ + " refused by the stand-in.");
    }
    EXPECT_FALSE(deviceExists(iface_));
}

// What real systemd does too: the job is accepted and fails later, out of the caller's sight.
TEST_F(SystemdManagerTest, StartingWithoutAConfigFileIsAcceptedButTheJobFails) {
    startStandin();
    Status started = connected().startUnit(unit_);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_FALSE(deviceExists(iface_));
    // The first entry is the StartUnit call itself, the second the failure of its job.
    ASSERT_EQ(standin_.calls().size(), 2u);
    EXPECT_EQ(standin_.calls()[1].rfind("JobFailed " + unit_ + ": wg-quick up exited with status", 0), 0u)
        << standin_.calls()[1];
}

// Waiting for the job: systemd's report of how it ended decides, and only "done" is success.
TEST_F(SystemdManagerTest, StartAndWaitTakesTheJobsResult) {
    writeConfig();
    startStandin();
    Status started = connected().startUnitAndWait(unit_, std::chrono::seconds(30));
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(deviceExists(iface_));
    EXPECT_EQ(standin_.calls(), std::vector<std::string>{"StartUnit " + unit_ + " replace"});
}

TEST_F(SystemdManagerTest, StartAndWaitFailsWhenTheJobDoesNotEndDone) {
    struct Case {
        std::string name;
        std::vector<std::string> standinArgs;
        std::chrono::milliseconds limit;
        std::string error;
    };
    const std::string job = "/org/freedesktop/systemd1/job/1";
    const std::string context = "systemd StartUnit " + unit_ + ": the job " + job;
    const std::vector<Case> cases = {
        // No configuration file: the real wg-quick fails.
        {"wg-quick fails", {}, std::chrono::seconds(30), context + " ended with result \"failed\""},
        {"failed", {"--job-result", "failed"}, std::chrono::seconds(30), context + " ended with result \"failed\""},
        {"dependency", {"--job-result", "dependency"}, std::chrono::seconds(30),
         context + " ended with result \"dependency\""},
        {"never ends", {"--job-result", "never"}, std::chrono::milliseconds(300),
         context + " did not finish within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.stop();
        startStandin(c.standinArgs);
        Status started = connected().startUnitAndWait(unit_, c.limit);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, c.error);
        EXPECT_FALSE(deviceExists(iface_));
    }
}

TEST_F(SystemdManagerTest, AnUnknownUnitIsNoSuchUnit) {
    startStandin();
    Status started = connected().startUnit("nginx.service");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message,
              "systemd StartUnit nginx.service: org.freedesktop.systemd1.NoSuchUnit: Unit nginx.service not found.");
}

// The unit's ActiveState as the jobs leave it, for units never loaded too; a refusal is
// an error naming the method.
TEST_F(SystemdManagerTest, ActiveStateFollowsTheJobs) {
    writeConfig();
    startStandin();
    // The connection is a temporary that ends with the statement, so calls to this helper can
    // follow one another. Errors become text, which lets one comparison cover both outcomes.
    const auto state = [&](const std::string& unit) {
        auto read = connected().activeState(unit);
        return read.ok() ? *read : "error: " + read.error().message;
    };
    EXPECT_EQ(state(unit_), "inactive");
    ASSERT_TRUE(connected().startUnitAndWait(unit_, std::chrono::seconds(30)).ok());
    EXPECT_EQ(state(unit_), "active");
    {
        // The stand-in serves one connection at a time: this one ends before the next call.
        SystemdManager manager = connected();
        auto stopped = manager.stopUnit(unit_);
        ASSERT_TRUE(stopped.ok() && manager.waitForJob(*stopped, std::chrono::seconds(5)).ok());
    }
    EXPECT_EQ(state(unit_), "inactive");
    // The same unit that startUnit refuses as not found in another test is a plain "inactive"
    // here, not an error.
    EXPECT_EQ(state("nginx.service"), "inactive");

    standin_.stop();
    startStandin({"--job-result", "failed", "--fail-method", "ListUnitsByNames"});
    EXPECT_EQ(state(unit_), "error: systemd ListUnitsByNames " + unit_ +
                                ": org.freedesktop.systemd1.NoSuchUnit: ListUnitsByNames of " + unit_ +
                                " refused by the stand-in.");
    // The restart lifts the refusal of ListUnitsByNames but keeps the failing jobs; otherwise the
    // state after the failed start could not be read.
    standin_.stop();
    startStandin({"--job-result", "failed"});
    EXPECT_FALSE(connected().startUnitAndWait(unit_, std::chrono::seconds(30)).ok());
    EXPECT_EQ(state(unit_), "failed");
}

}  // namespace
}  // namespace wendal::wireguard
