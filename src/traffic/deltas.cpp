/*
 * Turns the peers one device reports into traffic per client: clients are indexed by public key,
 * each peer is looked up there, and its counters are set against the stored ones to give a delta
 * and the counters to keep. It holds no state of its own, so the caller must store the returned
 * counters for the next round to measure from.
 */
#include "traffic/deltas.hpp"

#include <string_view>

namespace wendal::traffic {

RoundOfServer deltasOfServer(const std::vector<SampledClient>& clients,
                             const std::unordered_map<int64_t, Counters>& last, bool seenBefore,
                             const std::vector<apiui::AgentPeer>& peers) {
    std::unordered_map<std::string_view, const SampledClient*> byKey;
    byKey.reserve(clients.size());
    for (const SampledClient& c : clients) {
        auto [it, added] = byKey.emplace(c.publicKey, &c);
        if (!added && c.enabled && !it->second->enabled) it->second = &c;
    }

    RoundOfServer round;
    for (const apiui::AgentPeer& peer : peers) {
        auto found = byKey.find(peer.publicKey);
        if (found == byKey.end()) continue;
        const int64_t id = found->second->id;
        const Counters now{peer.publicKey, peer.receivedBytes, peer.sentBytes};
        Delta delta{id, 0, 0};
        auto stored = last.find(id);
        if (stored == last.end()) {
            // On a first read the delta stays 0/0: no row, yet the counters below are stored as
            // the start.
            if (seenBefore) delta = {id, now.receivedBytes, now.sentBytes};
        } else {
            const Counters& before = stored->second;
            // A made-anew peer counts both directions from zero: one of them may already
            // have passed its old value again.
            const bool anew = before.publicKey != now.publicKey || now.receivedBytes < before.receivedBytes ||
                              now.sentBytes < before.sentBytes;
            if (anew) {
                delta = {id, now.receivedBytes, now.sentBytes};
            } else {
                delta = {id, now.receivedBytes - before.receivedBytes, now.sentBytes - before.sentBytes};
            }
            // A peer made anew at 0/0 is not idle: were 100/50 left stored, a later 150/80 would
            // give 50/30 instead of 150/80.
            if (!anew && delta.receivedBytes == 0 && delta.sentBytes == 0) continue;
        }
        if (delta.receivedBytes != 0 || delta.sentBytes != 0) round.deltas.push_back(delta);
        round.counters.emplace_back(id, now);
    }
    return round;
}

}  // namespace wendal::traffic
