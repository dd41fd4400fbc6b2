#include "database/db_map.hpp"

#include <cassert>

#include "database/traffic_statements.hpp"

namespace wendal {
namespace {

// Held while the schema is prepared. Advisory lock keys are shared by everything that uses
// the database; this one spells "wendal".
constexpr int64_t kSchemaLockKey = 0x77656e64616c;

// The first column of the first row; no row gives 0.
Result<int64_t> firstInt(const Rows& rows) {
    if (rows.rowCount() == 0 || rows.columnCount() == 0) return int64_t{0};
    int64_t value = 0;
    if (rows.isNull(0, 0) || !assignColumn(rows.value(0, 0), value))
        return Error("the first column is not an integer: " + std::string(rows.value(0, 0)));
    return value;
}

}  // namespace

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
    auto lease = pool_->lease();
    if (!lease) return lease.error();
    if (auto locked = lease->run(sql::kAdvisoryLock, {kSchemaLockKey}); !locked) return locked.error();
    Status created;
    for (std::string_view sql : {std::string_view(servers_.create), std::string_view(clients_.create),
                                 sql::kForeignKeyFunction, sql::kAddForeignKey, sql::kClientsServerIdIndex,
                                 sql::kCreateTraffic5m, sql::kCreateTraffic1h, sql::kCreateTrafficCounters,
                                 sql::kCreateTrafficServers, sql::kCreateTrafficSamplerState,
                                 sql::kInsertTrafficSamplerState}) {
        if (auto rows = lease->run(sql); !rows) {
            created = rows.error();
            break;
        }
    }
    // Whatever the outcome the lock must go; a session that cannot unlock is closed, which
    // ends its locks at the server.
    if (auto unlocked = lease->run(sql::kAdvisoryUnlock, {kSchemaLockKey}); !unlocked) lease->discard();
    return created;
}

Result<Lease> DbMap::lease() { return pool_->lease(); }

Result<int64_t> DbMap::selectInt(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return rows.error();
    return firstInt(*rows);
}

Result<int64_t> DbMap::deleteServerWithoutClients(const std::string& id) {
    auto lease = pool_->lease();
    if (!lease) return lease.error();
    // The client check of the delete alone would not do: it reads the clients as they were
    // when the statement began, so a client whose transaction commits while the delete
    // waits for the row is not seen, and the cascade removes it. Locking the row first
    // waits for such transactions; the delete, a statement of its own, then sees them.
    auto deleted = [&]() -> Result<int64_t> {
        if (auto begun = lease->run(sql::kBegin); !begun) return begun.error();
        if (auto locked = lease->run(sql::kLockServer, {id}); !locked) return locked.error();
        auto rows = lease->run(sql::kDeleteServerWithoutClients, {id});
        if (!rows) return rows.error();
        if (auto committed = lease->run(sql::kCommit); !committed) return committed.error();
        return firstInt(*rows);
    }();
    // A connection that cannot leave the failed transaction is not lent again.
    if (!deleted && !lease->run(sql::kRollback)) lease->discard();
    return deleted;
}

Status DbMap::exec(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return rows.error();
    return {};
}

}  // namespace wendal
