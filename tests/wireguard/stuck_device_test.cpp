// A device that stops answering must not stop the config listener: the push to it ends
// with 500 once the device time limit has passed, and the listener's lock is free again
// for the other servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sending SIGSTOP returns before the process has necessarily stopped, so this polls its state in
// /proc until it reads T. It gives up after 200 tries of 5 ms, about one second. A process that is
// gone yields an empty line, which counts as not stopped.
bool waitUntilStopped(int pid) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name sits in parentheses and may itself contain spaces or parentheses, so
        // the search is for the last one. In "42 (wireguard-go) T 1" the state letter is two
        // characters past it.
        const size_t end = line.rfind(')');
        if (end != std::string::npos && line.substr(end + 2, 1) == "T") return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(StuckDeviceTest, ListenerAnswers500InTimeAndServesTheOthers) {
    test::TestDatabase tdb;
    auto db = tdb.prepared();
    test::WireguardHost host(*db);
    host.addClient("a", host.net + "2/32");
    test::UserspaceDevice stuck(host.server.wireguardInterface);

    WendalServer other = test::makeServer("other", test::freePort());
    other.wireguardInterface = test::uniqueInterfaceName("wgo");
    const test::KeyPair keys = test::generateKeyPair();
    other.privateKey = keys.privateKey;
    other.publicKey = keys.publicKey;
    other.address = "10.250.0.1/24";
    ASSERT_TRUE(db->insert(other).ok());
    test::UserspaceDevice running(other.wireguardInterface);

    const unsigned short port = test::freePort();
    auto env = host.environment(tdb.url());
    env["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
    env["CONFIG_TOKEN"] = "token";
    test::ProductProcess listener({{"config"}, env, host.workDir.string()});
    ASSERT_TRUE(listener.waitForPort(port)) << listener.err();
    const auto put = [&](int64_t id) {
        return test::httpRequest(port, "PUT", "/api/config/" + std::to_string(id), {{"Authorization", "Bearer token"}});
    };
    // A push that succeeds while the device still runs ties the later 500 to the stop and not to
    // the setup.
    ASSERT_EQ(put(host.server.id).status, 204) << listener.err();
    ASSERT_EQ(host.devicePeers().size(), 1u);

    ASSERT_EQ(::kill(stuck.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntilStopped(stuck.pid()));
    const auto start = Clock::now();
    // The clock is read again after the answer has arrived, so the pair holds the status and the
    // full wait seen by the client.
    auto toStuck = std::async(std::launch::async, [&] {
        auto answer = put(host.server.id);
        return std::make_pair(answer.status, Clock::now() - start);
    });
    std::this_thread::sleep_for(300ms);  // the stuck push takes the lock first
    const int toOther = put(other.id).status;
    const auto otherDone = Clock::now() - start;
    // Collecting the answer before SIGCONT keeps the device stopped for the whole push; waking it
    // earlier could let the push succeed.
    const auto [stuckStatus, stuckDone] = toStuck.get();
    ::kill(stuck.pid(), SIGCONT);

    EXPECT_EQ(stuckStatus, 500);
    // The lower bound rules out a quick failure for some other reason, and the upper one leaves 5
    // s of slack for a slow machine.
    EXPECT_GE(stuckDone, wireguard::kDeviceTimeLimit) << listener.err();
    EXPECT_LT(stuckDone, wireguard::kDeviceTimeLimit + 5s);
    EXPECT_EQ(toOther, 204) << listener.err();
    EXPECT_LT(otherDone, wireguard::kDeviceTimeLimit + 5s);
    EXPECT_EQ(test::wgDump(other.wireguardInterface).size(), 1u);  // its device line, no peers
    // Awake again, the device takes the next push.
    EXPECT_EQ(put(host.server.id).status, 204) << listener.err();
}

}  // namespace
}  // namespace wendal
