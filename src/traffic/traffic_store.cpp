/*
 * Writes a sampling round to PostgreSQL and keeps the day partitions it needs. recordRound opens a
 * transaction in which storeRound reads clients and stored counters, has deltasOfServer work out
 * what moved and sends the results back as array parameters; hours are then summed and the round
 * is committed. maintainPartitions has to run before the rounds of a day, since it makes their
 * partitions. Time comes from the database, so replicas with differing clocks agree on the
 * buckets.
 */
#include "traffic/traffic_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/parse_int.hpp"
#include "database/statements.hpp"
#include "database/traffic_statements.hpp"
#include "traffic/deltas.hpp"

namespace wendal::traffic {
namespace {

// Start of the unit that holds t, for t from zero up: floorTo(7384, 3600) is 2 * 3600 = 7200.
int64_t floorTo(int64_t t, int64_t unit) { return t / unit * unit; }

Result<int64_t> intAt(const Rows& rows, int row, int column) {
    auto value = parseInt64(rows.value(row, column));
    if (!value) return Error("unexpected value in the traffic tables: " + std::string(rows.value(row, column)));
    return value;
}

// Counters are 64-bit unsigned; a bigint column takes them up to 8 EiB.
int64_t asBigint(uint64_t n) {
    // Anything above 2^63 - 1 is stored as 2^63 - 1; a plain cast would turn it negative.
    return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

struct ClientsOfRound {
    std::unordered_map<int64_t, std::vector<SampledClient>> byServer;
    std::unordered_map<int64_t, Counters> last;
};

Result<ClientsOfRound> readClients(Lease& session, const std::string& serverIds) {
    auto rows = session.run(sql::kClientsWithCounters, {serverIds}, true);
    if (!rows) return rows.error();
    ClientsOfRound out;
    for (int r = 0; r < rows->rowCount(); ++r) {
        auto id = intAt(*rows, r, 0);
        auto server = intAt(*rows, r, 1);
        if (!id || !server) return (!id ? id : server).error();
        out.byServer[*server].push_back({*id, std::string(rows->value(r, 2)), rows->value(r, 3) == "t"});
        // A null key means no stored counters: the client is listed but left out of last, and
        // deltasOfServer then treats it as new or as a first read.
        if (rows->isNull(r, 4)) continue;
        auto received = intAt(*rows, r, 5);
        auto sent = intAt(*rows, r, 6);
        if (!received || !sent) return (!received ? received : sent).error();
        out.last[*id] = {std::string(rows->value(r, 4)), static_cast<uint64_t>(*received), static_cast<uint64_t>(*sent)};
    }
    return out;
}

Status storeRound(Lease& session, const std::vector<ServerRead>& reads, int64_t now) {
    std::vector<int64_t> ids;
    for (const ServerRead& read : reads) ids.push_back(read.serverId);
    const std::string serverIds = intArray(ids);
    auto clients = readClients(session, serverIds);
    if (!clients) return clients.error();
    // Read before kMarkSampledServers runs below; the other way round a server's first read would
    // pass for a later one, and its whole counters would be booked as traffic.
    auto seenRows = session.run(sql::kSampledServers, {serverIds}, true);
    if (!seenRows) return seenRows.error();
    std::unordered_set<int64_t> seen;
    for (int r = 0; r < seenRows->rowCount(); ++r) {
        auto id = intAt(*seenRows, r, 0);
        if (!id) return id.error();
        seen.insert(*id);
    }

    // Parallel lists: the same index in each belongs to one row, so they must be filled together.
    std::vector<int64_t> deltaIds, received, sent;
    std::vector<int64_t> counterIds, counterServers, counterReceived, counterSent;
    std::vector<std::string> counterKeys;
    // A server without clients still goes through, with an empty list, and is marked as sampled
    // with the others.
    static const std::vector<SampledClient> kNone;
    for (const ServerRead& read : reads) {
        auto it = clients->byServer.find(read.serverId);
        const RoundOfServer round = deltasOfServer(it == clients->byServer.end() ? kNone : it->second, clients->last,
                                                   seen.contains(read.serverId), read.peers);
        for (const Delta& d : round.deltas) {
            deltaIds.push_back(d.clientId);
            received.push_back(asBigint(d.receivedBytes));
            sent.push_back(asBigint(d.sentBytes));
        }
        for (const auto& [id, counters] : round.counters) {
            counterIds.push_back(id);
            counterServers.push_back(read.serverId);
            counterKeys.push_back(counters.publicKey);
            counterReceived.push_back(asBigint(counters.receivedBytes));
            counterSent.push_back(asBigint(counters.sentBytes));
        }
    }
    if (!deltaIds.empty()) {
        // The bucket starts at a multiple of 300 s: a round at 1766016430 adds to 1766016300.
        auto added = session.run(sql::kAddTraffic5m,
                                 {floorTo(now, kFiveMinutes), intArray(deltaIds), intArray(received), intArray(sent)},
                                 true);
        if (!added) return added.error();
    }
    if (!counterIds.empty()) {
        auto stored = session.run(sql::kStoreCounters,
                                  {intArray(counterIds), intArray(counterServers), textArray(counterKeys),
                                   intArray(counterReceived), intArray(counterSent)},
                                  true);
        if (!stored) return stored.error();
    }
    auto marked = session.run(sql::kMarkSampledServers, {serverIds}, true);
    if (!marked) return marked.error();
    return {};
}

std::string twoDigits(unsigned n) {
    char text[3];
    std::snprintf(text, sizeof text, "%02u", n % 100);
    return text;
}

Status exec(Lease& session, const std::string& statement) {
    auto done = session.run(statement);
    if (!done) return done.error();
    return {};
}

// Makes the day's partition of table unless it exists.
Status createPartition(Lease& session, std::string_view table, int64_t day) {
    // Our own table name and numbers: nothing from outside reaches this text.
    return exec(session, "create table if not exists " + partitionName(table, day) + " partition of " +
                             std::string(table) + " for values from (" + std::to_string(day) + ") to (" +
                             std::to_string(day + kDay) + ")");
}

// Drops the partitions of table whose day ended at or before cutoff.
Status dropPartitionsBefore(Lease& session, std::string_view table, int64_t cutoff) {
    auto names = session.run(sql::kPartitions, {std::string(table)});
    if (!names) return names.error();
    for (int r = 0; r < names->rowCount(); ++r) {
        auto day = partitionDay(table, names->value(r, 0));
        // A partition goes only when its last second lies before the cutoff: the day starting at
        // 86400 is dropped from cutoff 172800 on and kept at 172799. Names partitionDay does not
        // know are left alone.
        if (!day || *day + kDay > cutoff) continue;
        // The name is rebuilt from the day, so no text read from the database ends up in the
        // statement.
        if (auto dropped = exec(session, "drop table if exists " + partitionName(table, *day)); !dropped)
            return dropped;
    }
    return {};
}

}  // namespace

// Any second of a day gives the same name. The year is not padded, so the result has the eight
// digits partitionDay expects for the years 1000 to 9999.
std::string partitionName(std::string_view table, int64_t dayStart) {
    using namespace std::chrono;
    const year_month_day date{sys_days{days{floorTo(dayStart, kDay) / kDay}}};
    return std::string(table) + "_" + std::to_string(static_cast<int>(date.year())) +
           twoDigits(static_cast<unsigned>(date.month())) + twoDigits(static_cast<unsigned>(date.day()));
}

std::optional<int64_t> partitionDay(std::string_view table, std::string_view name) {
    // 9 is the underscore and eight digits.
    if (name.size() != table.size() + 9 || name.substr(0, table.size()) != table || name[table.size()] != '_')
        return std::nullopt;
    const std::string_view digits = name.substr(table.size() + 1);
    // stoi alone would accept signs, leading blanks and trailing letters: "1x" reads as 1.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    using namespace std::chrono;
    const auto number = [&](size_t at, size_t n) { return std::stoi(std::string(digits.substr(at, n))); };
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(4, 2))},
                              day{static_cast<unsigned>(number(6, 2))}};
    // Refuses eight digits that are no date, 20251332 say.
    if (!date.ok()) return std::nullopt;
    return static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * kDay;
}

// The quotes keep commas, braces and the word NULL plain text; inside them only the quote and the
// backslash need escaping.
std::string textArray(const std::vector<std::string>& values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

Result<int64_t> databaseNow(Lease& session) {
    auto rows = session.run(sql::kDatabaseNow, {}, true);
    if (!rows) return rows.error();
    return intAt(*rows, 0, 0);
}

Status recordRound(Lease& session, const std::vector<ServerRead>& reads, int64_t retentionDays,
                   const std::string& sampledBy) {
    if (auto begun = session.run(sql::kBegin); !begun) return begun.error();
    // The lambda gathers every early return into done, so that one place below decides on the
    // rollback.
    Status done = [&]() -> Status {
        // The transaction's time: the same for every statement of the round.
        auto now = databaseNow(session);
        if (!now) return now.error();
        // With no server readable the hours are still summed and the round still counts.
        if (!reads.empty()) {
            if (auto stored = storeRound(session, reads, *now); !stored) return stored;
        }
        const int64_t oldestHour = floorTo(*now - retentionDays * kDay, kHour);
        auto rolled = session.run(sql::kRollUpHours, {floorTo(*now, kHour), oldestHour}, true);
        if (!rolled) return rolled.error();
        auto finished = session.run(sql::kFinishRound, {sampledBy}, true);
        if (!finished) return finished.error();
        auto committed = session.run(sql::kCommit);
        if (!committed) return committed.error();
        return {};
    }();
    // Also reached when the commit fails. If even the rollback fails, the session is discarded
    // rather than used again with a transaction that may still be open.
    if (!done && !session.run(sql::kRollback)) session.discard();
    return done;
}

// The sampler calls this in its first round after taking the lock and again when the database's
// day changes. The statements share no transaction here, but "if exists" and "if not exists" let a
// run that failed halfway be repeated.
Status maintainPartitions(Lease& session, int64_t now, int64_t retentionDays) {
    auto state = session.run(sql::kLastRound);
    if (!state) return state.error();
    // Stays 0 without a recorded round: the five-minute cutoff is then 0 too, so no bucket is
    // dropped before it was summed.
    int64_t rolledUpUntil = 0;
    if (state->rowCount() == 1) {
        auto mark = intAt(*state, 0, 1);
        if (!mark) return mark.error();
        rolledUpUntil = *mark;
    }
    const int64_t today = floorTo(now, kDay);
    // Tomorrow too, as a round begun just before midnight may be stored after it.
    for (int64_t day = today; day <= today + kDay; day += kDay) {
        if (auto made = createPartition(session, sql::kTraffic5mTable, day); !made) return made;
    }
    // Hours not yet summed (the sampler stood still a while) need their partitions too.
    const int64_t oldestKept = floorTo(now - retentionDays * kDay, kDay);
    // Starts at the later of the two days: with a mark three days back and 30 days kept, five
    // partitions are ensured, from that day to tomorrow.
    for (int64_t day = std::max(floorTo(rolledUpUntil, kDay), oldestKept); day <= today + kDay; day += kDay) {
        if (auto made = createPartition(session, sql::kTraffic1hTable, day); !made) return made;
    }
    // Five-minute buckets go once they are two days old and summed into their hours.
    if (auto dropped = dropPartitionsBefore(session, sql::kTraffic5mTable, std::min(now - kFiveMinuteKeep, rolledUpUntil));
        !dropped)
        return dropped;
    // The day that holds the cutoff is kept whole, as recordRound may still sum into its later
    // hours.
    if (auto dropped = dropPartitionsBefore(session, sql::kTraffic1hTable, now - retentionDays * kDay); !dropped)
        return dropped;
    for (std::string_view forget : {sql::kForgetDeletedCounters, sql::kForgetDeletedServers}) {
        if (auto done = session.run(forget); !done) return done.error();
    }
    return {};
}

}  // namespace wendal::traffic
