#pragma once
// What one server's clients moved since the last round, from the device's counters and
// the counters the last round stored.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/ui/agent_status.hpp"

namespace wendal::traffic {

// A client of the server being sampled.
struct SampledClient {
    int64_t id = 0;
    std::string publicKey;
    bool enabled = false;
};

// The device's counters of one client's peer as a round saw them.
struct Counters {
    std::string publicKey;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
};

struct Delta {
    int64_t clientId = 0;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
};

struct RoundOfServer {
    std::vector<Delta> deltas;  // only clients that moved bytes
    // Counters to store: new or changed ones only.
    std::vector<std::pair<int64_t, Counters>> counters;
};

// Peers are matched to clients by public key (an enabled client first, should two share a
// key); a peer no client explains is left out. A client without stored counters is new
// when seenBefore (the server was read in an earlier round) and counts from zero;
// otherwise what its counters hold is taken as the start. Counters lower than the stored
// ones, or under another public key, mean the peer was made anew (device restarted, peer
// re-added): they count from zero. A client that is not on the device keeps its stored
// counters.
RoundOfServer deltasOfServer(const std::vector<SampledClient>& clients,
                             const std::unordered_map<int64_t, Counters>& last, bool seenBefore,
                             const std::vector<apiui::AgentPeer>& peers);

}  // namespace wendal::traffic
