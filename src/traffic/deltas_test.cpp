/*
 * Checks how counters turn into deltas, and how partition names and array literals are written and
 * read back. The delta tests call deltasOfServer with hand-made clients, stored counters and
 * peers, so they need no database or device; the last test does the same for helpers of the
 * traffic store.
 */
#include "traffic/deltas.hpp"

#include <gtest/gtest.h>

#include "traffic/traffic_store.hpp"

namespace wendal::traffic {
namespace {

apiui::AgentPeer peer(const std::string& key, uint64_t received, uint64_t sent) {
    apiui::AgentPeer p;
    p.publicKey = key;
    p.receivedBytes = received;
    p.sentBytes = sent;
    return p;
}

// Each case runs on its own with one peer, that of client 1; the other five clients are not
// reported and must add nothing.
TEST(DeltasOfServer, FromTheStoredCountersWithResetsAndNewPeers) {
    const std::vector<SampledClient> clients = {{1, "k1", true}, {2, "k2", true}, {3, "k3", true},
                                                {4, "k4", true}, {5, "k5", true}, {6, "k6", false}};
    const struct {
        const char* what;
        std::optional<Counters> stored;
        bool seenBefore;
        apiui::AgentPeer now;
        uint64_t received, sent;  // the delta; both 0: no row
        bool storesCounters;
    } cases[] = {
        {"moved", Counters{"k1", 100, 50}, true, peer("k1", 150, 80), 50, 30, true},
        {"idle: no row, nothing to store", Counters{"k1", 100, 50}, true, peer("k1", 100, 50), 0, 0, false},
        {"one direction only", Counters{"k1", 100, 50}, true, peer("k1", 100, 70), 0, 20, true},
        {"device restarted: counts from zero", Counters{"k1", 100000, 50000}, true, peer("k1", 300, 200), 300, 200,
         true},
        // Made anew and past its old value again in one direction: both count from zero.
        {"reset seen in one direction", Counters{"k1", 100, 50000}, true, peer("k1", 400, 20), 400, 20, true},
        {"re-keyed: another peer", Counters{"old", 10, 10}, true, peer("k1", 500, 600), 500, 600, true},
        {"new client on a server read before", std::nullopt, true, peer("k1", 70, 80), 70, 80, true},
        {"first read of the server: taken as the start", std::nullopt, false, peer("k1", 9000000, 8000000), 0, 0,
         true},
    };
    for (const auto& c : cases) {
        std::unordered_map<int64_t, Counters> last;
        // Without stored counters the map stays empty, which is how deltasOfServer sees a new
        // client or a first read.
        if (c.stored) last[1] = *c.stored;
        const RoundOfServer round = deltasOfServer(clients, last, c.seenBefore, {c.now});
        if (c.received == 0 && c.sent == 0) {
            EXPECT_TRUE(round.deltas.empty()) << c.what;
        } else {
            ASSERT_EQ(round.deltas.size(), 1u) << c.what;
            EXPECT_EQ(round.deltas[0].clientId, 1) << c.what;
            EXPECT_EQ(round.deltas[0].receivedBytes, c.received) << c.what;
            EXPECT_EQ(round.deltas[0].sentBytes, c.sent) << c.what;
        }
        // Checked apart from the delta: the first read gives no row but must still store its
        // counters, or the next round would have nothing to subtract from.
        ASSERT_EQ(round.counters.size(), c.storesCounters ? 1u : 0u) << c.what;
        if (c.storesCounters) {
            EXPECT_EQ(round.counters[0].second.receivedBytes, c.now.receivedBytes) << c.what;
            EXPECT_EQ(round.counters[0].second.publicKey, "k1") << c.what;
        }
    }
}

// Client 1 is idle, client 2 moves 15 - 10 = 5 bytes, and "stranger" matches no client. The
// disabled client 7 comes first in the list, so the shared key goes to 8 only because an enabled
// client wins.
TEST(DeltasOfServer, OnlyClientsThatMovedAndPeersNoClientExplainsLeftOut) {
    const std::vector<SampledClient> clients = {{1, "k1", true}, {2, "k2", true}, {3, "k3", true},
                                                {7, "dup", false}, {8, "dup", true}};
    const std::unordered_map<int64_t, Counters> last = {
        {1, {"k1", 10, 10}}, {2, {"k2", 10, 10}}, {3, {"k3", 10, 10}}, {8, {"dup", 0, 0}}};
    // Client 3 is not on the device: its stored counters stay as they are.
    const RoundOfServer round = deltasOfServer(
        clients, last, true, {peer("k1", 10, 10), peer("k2", 15, 10), peer("stranger", 5, 5), peer("dup", 1, 2)});
    ASSERT_EQ(round.deltas.size(), 2u);
    EXPECT_EQ(round.deltas[0].clientId, 2);
    EXPECT_EQ(round.deltas[0].receivedBytes, 5u);
    EXPECT_EQ(round.deltas[1].clientId, 8);  // the enabled one of two with that key
    // Clients 2 and 8: what the idle client 1 shows is already stored.
    EXPECT_EQ(round.counters.size(), 2u);
}

TEST(PartitionNames, DayNamesReadBackAndOthersAreNotOurs) {
    // 1766016000 is 20440 whole days, the start of 2025-12-18; the extra hour must not change the
    // name.
    EXPECT_EQ(partitionName("client_traffic_5m", 1766016000 + 3600), "client_traffic_5m_20251218");
    EXPECT_EQ(partitionName("client_traffic_1h", 0), "client_traffic_1h_19700101");
    EXPECT_EQ(partitionDay("client_traffic_5m", "client_traffic_5m_20251218"), 1766016000);
    // In turn: a digit short, another table, month 13, a letter at the right length, and a word
    // instead of a date.
    for (const char* other : {"client_traffic_5m_2025121", "client_traffic_1h_20251218", "client_traffic_5m_20251332",
                              "client_traffic_5m_2025121x", "client_traffic_5m_default"})
        EXPECT_EQ(partitionDay("client_traffic_5m", other), std::nullopt) << other;
    // Base64 characters need no escape inside the quotes; a quote and a backslash each get a
    // backslash before them.
    EXPECT_EQ(textArray({"a+b/c=", "q\"u\\o"}), "{\"a+b/c=\",\"q\\\"u\\\\o\"}");
    EXPECT_EQ(intArray(std::vector<int64_t>{}), "{}");
}

}  // namespace
}  // namespace wendal::traffic
