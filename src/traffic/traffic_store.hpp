#pragma once
// The sampler's work in the database, each on the session that holds the sampler's lock:
// one round's deltas and counters in one transaction, and the day partitions made ahead
// and dropped after their time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ui/agent_status.hpp"
#include "base/result.hpp"
#include "database/pool.hpp"

namespace wendal::traffic {

inline constexpr int64_t kFiveMinutes = 300;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 86400;
// Five-minute buckets are kept this long, then only their hours.
inline constexpr int64_t kFiveMinuteKeep = 2 * kDay;

// One server's device as the agent reported it this round.
struct ServerRead {
    int64_t serverId = 0;
    std::vector<apiui::AgentPeer> peers;
};

// The time of the database, in seconds since the epoch.
[[nodiscard]] Result<int64_t> databaseNow(Lease& session);

// Adds the round's deltas to the five-minute bucket of the database's time, stores the
// counters, sums completed hours (none older than retentionDays) and counts the round, all
// in one transaction: a round is stored whole or not at all.
[[nodiscard]] Status recordRound(Lease& session, const std::vector<ServerRead>& reads, int64_t retentionDays,
                                 const std::string& sampledBy);

// Makes the partitions of today and tomorrow (and of the hours the roll-up may still have to
// write), drops the five-minute ones past two days and already summed, and the hourly ones
// past retentionDays; forgets the counters of deleted clients. now: the database's time.
[[nodiscard]] Status maintainPartitions(Lease& session, int64_t now, int64_t retentionDays);

// "client_traffic_5m_20261218" for the day that starts at dayStart (UTC).
std::string partitionName(std::string_view table, int64_t dayStart);
// The start of the day a partition of table is named after; none for another name.
std::optional<int64_t> partitionDay(std::string_view table, std::string_view name);

// A PostgreSQL array literal of the texts, each quoted.
std::string textArray(const std::vector<std::string>& values);
template <class Int>
std::string intArray(const std::vector<Int>& values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    return out + "}";
}

}  // namespace wendal::traffic
