#pragma once
// The statements of the traffic history: its tables, the sampler's writes and the reads
// of the traffic route. Times are whole seconds since the epoch, as the API gives them.
//
// Two tables hold the buckets, each partitioned by day on the bucket's start so that old
// data goes by dropping a day's partition: client_traffic_5m (five minutes, kept two days)
// and client_traffic_1h (hours, kept for the retention period). The sampler adds each
// round's deltas to the five-minute bucket of the round; every completed hour is then
// summed into client_traffic_1h once. Adding into the hour at every round as well would
// rewrite each hourly row sixty times an hour (sixty dead row versions for vacuum) where
// the roll-up writes it once from twelve rows.
//
// No foreign key to clients: a round would check one per row written, and a deleted
// client's rows only wait for their partition to go. Client ids are never reused, so they
// cannot show up under a new client.
#include <string_view>

namespace wendal::sql {

inline constexpr std::string_view kTraffic5mTable = "client_traffic_5m";
inline constexpr std::string_view kTraffic1hTable = "client_traffic_1h";

inline constexpr std::string_view kCreateTraffic5m =
    "create table if not exists client_traffic_5m (client_id bigint not null, bucket_start bigint not null, "
    "received_bytes bigint not null, sent_bytes bigint not null, primary key (client_id, bucket_start)) "
    "partition by range (bucket_start);";
inline constexpr std::string_view kCreateTraffic1h =
    "create table if not exists client_traffic_1h (client_id bigint not null, bucket_start bigint not null, "
    "received_bytes bigint not null, sent_bytes bigint not null, primary key (client_id, bucket_start)) "
    "partition by range (bucket_start);";

// The device's counters as the last round saw them, per client, so that a replica taking
// over continues where the last one stopped. The public key tells a re-keyed client (a
// new peer, counting from zero) from the same peer.
inline constexpr std::string_view kCreateTrafficCounters =
    "create table if not exists client_traffic_counters (client_id bigint not null primary key, "
    "wendal_server_id bigint not null, public_key text not null, received_bytes bigint not null, "
    "sent_bytes bigint not null);";

// Servers whose device has been read at least once: a client first seen on such a server
// is new, and all its bytes are new too. On a server never read before (the first round
// after an upgrade) the counters may hold months of traffic, taken as the start instead.
inline constexpr std::string_view kCreateTrafficServers =
    "create table if not exists client_traffic_servers (wendal_server_id bigint not null primary key);";

// One row: the rounds done so far, the last one's end and sampler, and the hour up to
// which the five-minute buckets have been summed into hours.
inline constexpr std::string_view kCreateTrafficSamplerState =
    "create table if not exists traffic_sampler_state (id integer not null primary key check (id = 1), "
    "rounds bigint not null default 0, finished_at bigint not null default 0, "
    "sampled_by text not null default '', rolled_up_until bigint not null default 0);";
inline constexpr std::string_view kInsertTrafficSamplerState =
    "insert into traffic_sampler_state (id) values (1) on conflict do nothing;";

// ---- the sampler ----

// The database's clock: every replica takes a round's time from the one database.
inline constexpr std::string_view kDatabaseNow = "select extract(epoch from now())::bigint";
// $1: the lock key. Session level, so it lasts until unlocked or the session ends.
inline constexpr std::string_view kTryAdvisoryLock = "select pg_try_advisory_lock($1)";

// $1: ids of the servers read this round. Each of their clients with its last counters;
// those a client left on another server's device do not count here, where it is a new peer.
inline constexpr std::string_view kClientsWithCounters =
    "select c.id, c.wendal_server_id, c.public_key, c.enabled, t.public_key, t.received_bytes, t.sent_bytes "
    "from clients c left join client_traffic_counters t on t.client_id = c.id "
    "and t.wendal_server_id = c.wendal_server_id "
    "where c.wendal_server_id = any($1::bigint[])";
// $1: server ids; gives those read in an earlier round.
inline constexpr std::string_view kSampledServers =
    "select wendal_server_id from client_traffic_servers where wendal_server_id = any($1::bigint[])";
inline constexpr std::string_view kMarkSampledServers =
    "insert into client_traffic_servers select unnest($1::bigint[]) on conflict do nothing";
// $1: bucket start; $2-$4: client ids, received and sent deltas.
inline constexpr std::string_view kAddTraffic5m =
    "insert into client_traffic_5m (client_id, bucket_start, received_bytes, sent_bytes) "
    "select d.c, $1, d.r, d.s from unnest($2::bigint[], $3::bigint[], $4::bigint[]) as d(c, r, s) "
    "on conflict (client_id, bucket_start) do update set "
    "received_bytes = client_traffic_5m.received_bytes + excluded.received_bytes, "
    "sent_bytes = client_traffic_5m.sent_bytes + excluded.sent_bytes";
// $1-$5: client ids, server ids, public keys, received and sent counters.
inline constexpr std::string_view kStoreCounters =
    "insert into client_traffic_counters (client_id, wendal_server_id, public_key, received_bytes, sent_bytes) "
    "select * from unnest($1::bigint[], $2::bigint[], $3::text[], $4::bigint[], $5::bigint[]) "
    "on conflict (client_id) do update set wendal_server_id = excluded.wendal_server_id, "
    "public_key = excluded.public_key, received_bytes = excluded.received_bytes, sent_bytes = excluded.sent_bytes";
// Counters of clients that are gone.
inline constexpr std::string_view kForgetDeletedCounters =
    "delete from client_traffic_counters t where not exists (select 1 from clients c where c.id = t.client_id)";
inline constexpr std::string_view kForgetDeletedServers =
    "delete from client_traffic_servers t where not exists (select 1 from wendal_servers s where s.id = "
    "t.wendal_server_id)";
// $1: the start of the current hour; $2: the oldest hour kept. Sums the five-minute
// buckets of every completed hour not yet summed, and moves the mark. (A data-modifying
// WITH runs whether or not the main statement reads it.)
inline constexpr std::string_view kRollUpHours =
    "with mark as (select greatest(rolled_up_until, $2::bigint) as since from traffic_sampler_state where id = 1), "
    "summed as (insert into client_traffic_1h (client_id, bucket_start, received_bytes, sent_bytes) "
    "select client_id, bucket_start / 3600 * 3600, sum(received_bytes), sum(sent_bytes) from client_traffic_5m, mark "
    "where bucket_start >= mark.since and bucket_start < $1 group by 1, 2 "
    "on conflict (client_id, bucket_start) do update set "
    "received_bytes = client_traffic_1h.received_bytes + excluded.received_bytes, "
    "sent_bytes = client_traffic_1h.sent_bytes + excluded.sent_bytes returning 1) "
    "update traffic_sampler_state set rolled_up_until = $1 where id = 1 and rolled_up_until < $1";
// $1: who sampled.
inline constexpr std::string_view kFinishRound =
    "update traffic_sampler_state set rounds = rounds + 1, "
    "finished_at = extract(epoch from clock_timestamp())::bigint, sampled_by = $1 where id = 1";
// The seconds since the last round ended (none yet: null), and the roll-up's mark.
inline constexpr std::string_view kLastRound =
    "select extract(epoch from clock_timestamp())::bigint - nullif(finished_at, 0), rolled_up_until "
    "from traffic_sampler_state where id = 1";
// $1: the parent table's name. Its partitions' names.
inline constexpr std::string_view kPartitions =
    "select c.relname from pg_inherits i join pg_class c on c.oid = i.inhrelid "
    "where i.inhparent = $1::regclass order by 1";

// ---- the traffic route ----

// $1: client id; $2, $3: first and last bucket start.
inline constexpr std::string_view kTraffic5mOfClient =
    "select bucket_start, received_bytes, sent_bytes from client_traffic_5m "
    "where client_id = $1 and bucket_start >= $2 and bucket_start <= $3 order by bucket_start";
// The same in hours: the summed hours, and the hours not summed yet from their
// five-minute buckets. One statement, so the mark and both tables are read at one moment.
inline constexpr std::string_view kTraffic1hOfClient =
    "select bucket_start, sum(received_bytes)::bigint, sum(sent_bytes)::bigint from ("
    "select bucket_start, received_bytes, sent_bytes from client_traffic_1h "
    "where client_id = $1 and bucket_start >= $2 and bucket_start <= $3 "
    "union all "
    "select bucket_start / 3600 * 3600, received_bytes, sent_bytes from client_traffic_5m "
    "where client_id = $1 and bucket_start <= $3 and bucket_start >= greatest($2::bigint, "
    "(select rolled_up_until from traffic_sampler_state where id = 1))"
    ") b group by bucket_start order by bucket_start";

}  // namespace wendal::sql
