#pragma once
// Every SQL statement the product runs, by name: the fixed ones here, the ones generated
// from a table's registration by buildTableStatements. A statement's text is also the key
// of its prepared form on each connection and appears in some error messages, so a text
// lives here once and callers refer to it by name.
#include <string>
#include <string_view>
#include <vector>

namespace wendal {

// The statements generated from one table registration, built once.
struct TableStatements {
    std::string create;
    std::string get;
    std::string insert;
    std::string update;
};

template <class T>
TableStatements buildTableStatements(const std::vector<std::vector<std::string_view>>& uniqueTogether = {});

namespace sql {

// ---- connections ----

// Sets our statement timeout where nothing else has, and gives the one in force, in
// seconds (0: none).
inline constexpr std::string_view kSessionSetup =
    "select extract(epoch from (case when current_setting('statement_timeout') = '0' "
    "then set_config('statement_timeout', $1, false) "
    "else current_setting('statement_timeout') end)::interval)";

// ---- schema ----

// Held around the schema's preparation, with the lock key as $1.
inline constexpr std::string_view kAdvisoryLock = "select pg_advisory_lock($1)";
inline constexpr std::string_view kAdvisoryUnlock = "select pg_advisory_unlock($1)";

inline constexpr std::string_view kBegin = "begin";
inline constexpr std::string_view kCommit = "commit";
inline constexpr std::string_view kRollback = "rollback";

// Creates or replaces the helper that adds a foreign key unless one already covers the
// column pair, whatever its name.
inline constexpr std::string_view kForeignKeyFunction = R"(create or replace function add_foreign_key_if_not_exists(from_table text, from_column text, to_table text, to_column text)
returns void language plpgsql as $$
declare
    fk_exists boolean;
begin
    select exists (
        select 1
        from information_schema.table_constraints tc
        join information_schema.constraint_column_usage ccu
            on tc.constraint_catalog = ccu.constraint_catalog
           and tc.constraint_schema = ccu.constraint_schema
           and tc.constraint_name = ccu.constraint_name
        join information_schema.key_column_usage kcu
            on tc.constraint_catalog = kcu.constraint_catalog
           and tc.constraint_schema = kcu.constraint_schema
           and tc.constraint_name = kcu.constraint_name
        where tc.constraint_type = 'FOREIGN KEY'
          and ccu.table_name = to_table
          and ccu.column_name = to_column
          and tc.table_name = from_table
          and kcu.column_name = from_column
    ) into fk_exists;

    if not fk_exists then
        execute format('alter table %s add constraint %s_%s_fkey foreign key (%s) references %s(%s) on delete cascade',
                       from_table, from_table, to_table, from_column, to_table, to_column);
    end if;
end;
$$;)";

inline constexpr std::string_view kAddForeignKey =
    "select add_foreign_key_if_not_exists('clients', 'wendal_server_id', 'wendal_servers', 'id');";

// Every read of one server's clients (its list, its file, its status) filters on the
// server id; without the index each of them scans the clients of every server.
inline constexpr std::string_view kClientsServerIdIndex =
    "create index if not exists clients_wendal_server_id_idx on clients (wendal_server_id);";

// ---- servers ----

// In id order: PostgreSQL writes an updated row anew, and a list without an order would
// move a saved server to its end.
inline constexpr std::string_view kServers = "select * from wendal_servers order by id";
// The one server the import fills with the clients it reads.
inline constexpr std::string_view kFirstServer = "select * from wendal_servers limit 1";
// $1: the interface name.
inline constexpr std::string_view kServerByInterface =
    "select s.* from wendal_servers s where s.wireguard_interface = $1";
// $1: the server's id. Locks the row until the transaction ends. It waits for every
// transaction that has stored a client of this server and not yet ended: their foreign key
// checks hold a share lock on the row.
inline constexpr std::string_view kLockServer = "select id from wendal_servers where id = $1 for update";
// $1: the server's id. Deletes the row only while the server has no client, checked by
// the statement itself; gives the deleted row's id, or no row.
inline constexpr std::string_view kDeleteServerWithoutClients =
    "delete from wendal_servers where id = $1 and not exists (select 1 from clients where wendal_server_id = $1) "
    "returning id";

// ---- clients ----

// $1: the server's id. The configuration file lists its peers in the database's order.
inline constexpr std::string_view kClientsOfServer = "select * from clients where wendal_server_id = $1";
// $1: the server's id. The API's list, by name.
inline constexpr std::string_view kClientsOfServerByName =
    "select * from clients where wendal_server_id = $1 order by name";
// $1: the server's id.
inline constexpr std::string_view kCountClientsOfServer = "select count(*) from clients where wendal_server_id = $1";
// $1: the client's id. Gives the id of the server the deleted client belonged to (0 when
// it had none), or no row when nothing was deleted.
inline constexpr std::string_view kDeleteClient =
    "delete from clients where id = $1 returning coalesce(wendal_server_id, 0)";

}  // namespace sql
}  // namespace wendal
