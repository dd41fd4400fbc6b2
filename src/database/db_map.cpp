#include "database/db_map.hpp"

#include <cassert>

namespace wendal {
namespace {

std::string quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Creates or replaces the helper that adds a foreign key unless one already covers the
// column pair, whatever its name.
constexpr std::string_view kForeignKeyFunction = R"(create or replace function add_foreign_key_if_not_exists(from_table text, from_column text, to_table text, to_column text)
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

constexpr std::string_view kAddForeignKey =
    "select add_foreign_key_if_not_exists('clients', 'wendal_server_id', 'wendal_servers', 'id');";

// Held while the schema is prepared. Advisory lock keys are shared by everything that uses
// the database; this one spells "wendal".
constexpr int64_t kSchemaLockKey = 0x77656e64616c;

}  // namespace

template <class T>
TableStatements buildTableStatements(const std::vector<std::vector<std::string_view>>& uniqueTogether) {
    TableStatements s;
    std::string table = quote(T::tableName);
    std::string columns, definitions, placeholders, assignments, keyColumn;
    int nonKey = 0;
    T probe{};
    T::forEachField(probe, [&](const auto& info, auto&) {
        if (!columns.empty()) {
            columns += ",";
            definitions += ", ";
            placeholders += ",";
        }
        columns += quote(info.column);
        definitions += quote(info.column) + " " + std::string(info.sqlType);
        if (info.key) {
            // The key is assigned by the database; the dialect has no word for that, so
            // only its blank remains.
            definitions += " not null primary key ";
            placeholders += "default";
            keyColumn = quote(info.column);
            return;
        }
        if (info.unique) definitions += " unique";
        ++nonKey;
        placeholders += "$" + std::to_string(nonKey);
        if (!assignments.empty()) assignments += ", ";
        assignments += quote(info.column) + "=$" + std::to_string(nonKey);
    });
    for (const auto& group : uniqueTogether) {
        definitions += ", unique (";
        for (size_t i = 0; i < group.size(); ++i) definitions += (i ? ", " : "") + quote(group[i]);
        definitions += ")";
    }
    s.create = "create table if not exists " + table + " (" + definitions + ") ;";
    s.get = "select " + columns + " from " + table + " where " + keyColumn + "=$1;";
    s.insert = "insert into " + table + " (" + columns + ") values (" + placeholders + ") returning " + keyColumn + ";";
    s.update = "update " + table + " set " + assignments + " where " + keyColumn + "=$" + std::to_string(nonKey + 1) + ";";
    return s;
}

template TableStatements buildTableStatements<WendalServer>(const std::vector<std::vector<std::string_view>>&);
template TableStatements buildTableStatements<Client>(const std::vector<std::vector<std::string_view>>&);

DbMap::DbMap(std::unique_ptr<Pool> pool)
    : pool_(std::move(pool)),
      servers_(buildTableStatements<WendalServer>({{"endpoint", "listen_port"}})),
      clients_(buildTableStatements<Client>()) {}

Result<std::unique_ptr<DbMap>> DbMap::open(const std::string& conninfo) {
    auto pool = Pool::create(conninfo);
    if (!pool) return pool.error();
    return std::make_unique<DbMap>(std::move(pool.value()));
}

const TableStatements& DbMap::statements(std::string_view table) const {
    if (table == WendalServer::tableName) return servers_;
    assert(table == Client::tableName);
    return clients_;
}

Status DbMap::createSchema() {
    // Processes starting on one database at the same moment would otherwise collide in the
    // catalogue: two "create table if not exists" both creating the table's type, or two
    // "create or replace function" updating the same row ("tuple concurrently updated").
    // One session's lock makes them prepare one after the other.
    auto session = pool_->session();
    if (!session) return session.error();
    if (auto locked = session->run("select pg_advisory_lock($1)", {kSchemaLockKey}); !locked) return locked.error();
    Status created;
    for (std::string_view sql : {std::string_view(servers_.create), std::string_view(clients_.create),
                                 kForeignKeyFunction, kAddForeignKey}) {
        if (auto rows = session->run(sql); !rows) {
            created = rows.error();
            break;
        }
    }
    // Whatever the outcome the lock must go; a session that cannot unlock is closed, which
    // ends its locks at the server.
    if (auto unlocked = session->run("select pg_advisory_unlock($1)", {kSchemaLockKey}); !unlocked) session->discard();
    return created;
}

Result<int64_t> DbMap::selectInt(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return rows.error();
    if (rows->rowCount() == 0 || rows->columnCount() == 0) return int64_t{0};
    int64_t value = 0;
    if (rows->isNull(0, 0) || !assignColumn(rows->value(0, 0), value))
        return Error("the first column is not an integer: " + std::string(rows->value(0, 0)));
    return value;
}

Status DbMap::exec(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return rows.error();
    return {};
}

}  // namespace wendal
