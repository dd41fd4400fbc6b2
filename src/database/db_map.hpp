#pragma once
// The process-wide data store: the connection pool, the table registrations and the
// operations every other subsystem reads and writes records with. Each operation is one
// statement that commits on its own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "database/pool.hpp"
#include "database/records.hpp"
#include "database/row_reader.hpp"
#include "database/statements.hpp"

namespace wendal {

class DbMap {
public:
    explicit DbMap(std::unique_ptr<Pool> pool);

    // Opens a pool for the connection string; the server is first contacted by a statement.
    static Result<std::unique_ptr<DbMap>> open(const std::string& conninfo);

    // Creates the tables, the helper function and the foreign key when missing.
    Status createSchema();

    // The row with that key, or no record (and success) when there is none.
    template <class T>
    Result<std::optional<T>> get(const Param& key);

    // Every row the statement returns, in the database's order; no row gives an empty list.
    template <class T>
    Result<std::vector<T>> select(std::string_view sql, const Params& params = {});

    // The rows select reads records from, for a caller that goes through them field by
    // field; fails where select would before reading a row.
    template <class T>
    Result<RecordRows<T>> selectRows(std::string_view sql, const Params& params = {});

    // Always gives a record: with no row, several rows or a failed statement it is all
    // initial values; when only a column had no field, the row read and the error.
    template <class T>
    std::pair<T, Status> selectOne(std::string_view sql, const Params& params = {});

    // The first column of the first row; no row gives 0.
    Result<int64_t> selectInt(std::string_view sql, const Params& params = {});

    Status exec(std::string_view sql, const Params& params = {});

    // Deletes the server only while it has no client, committed or not: a client stored
    // by a transaction still under way is waited for, then seen, so the delete's cascade
    // never takes it. Gives the deleted row's id, or 0 when the server stays or was missing.
    Result<int64_t> deleteServerWithoutClients(const std::string& id);

    // Inserts each record in order, writing the key the database assigned into it.
    // Stops at the first failure; earlier records stay inserted.
    template <class... T>
    Status insert(T&... records);
    template <class T>
    Status insertAll(std::vector<T>& records);

    // Writes every non-key column to the row with the record's id. Gives the rows changed.
    template <class... T>
    Result<int64_t> update(const T&... records);

    // One connection of the pool until the lease ends, for statements that share a
    // session: a transaction, or a session-level advisory lock.
    Result<Lease> lease();

    void close() { pool_->close(); }

    Pool::Usage poolUsage() const { return pool_->usage(); }

    const TableStatements& statements(std::string_view table) const;

private:
    template <class T>
    Status insertOne(T& record);
    template <class T>
    Result<int64_t> updateOne(const T& record);

    std::unique_ptr<Pool> pool_;
    TableStatements servers_;
    TableStatements clients_;
};

// The typed insert: copies, so the caller's records keep their ids.
template <class T>
Status insertCopies(DbMap& db, const std::vector<T>& records) {
    std::vector<T> copies = records;
    return db.insertAll(copies);
}

// Error of SelectOne with no row.
inline constexpr std::string_view kNoRows = "no rows in result set";

// ---- templates ----

template <class T>
Result<std::optional<T>> DbMap::get(const Param& key) {
    auto rows = pool_->run(statements(T::tableName).get, {key}, true);
    if (!rows) return rows.error();
    if (rows->rowCount() == 0) return std::optional<T>();
    // The generated statement lists every column in field order, so the columns need no
    // matching by name on this hot path.
    const ColumnMapping& mapping = fieldOrderMapping<T>();
    if (rows->columnCount() != static_cast<int>(mapping.columnOfField.size()))
        return Error("unexpected result columns for " + std::string(T::tableName));
    T record{};
    if (auto st = readMappedRow(*rows, 0, mapping, record); !st) return st.error();
    return std::optional<T>(std::move(record));
}

template <class T>
Result<RecordRows<T>> DbMap::selectRows(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return rows.error();
    auto mapping = columnMapping<T>(*rows);
    if (!mapping) return mapping.error();
    return RecordRows<T>(std::move(rows).value(), std::move(mapping).value());
}

template <class T>
Result<std::vector<T>> DbMap::select(std::string_view sql, const Params& params) {
    auto rows = selectRows<T>(sql, params);
    if (!rows) return rows.error();
    std::vector<T> records(static_cast<size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = rows->read(r, records[r]); !st) return st.error();
    }
    return records;
}

template <class T>
std::pair<T, Status> DbMap::selectOne(std::string_view sql, const Params& params) {
    auto rows = pool_->run(sql, params);
    if (!rows) return {T{}, rows.error()};
    if (rows->rowCount() == 0) return {T{}, Error(std::string(kNoRows))};
    if (rows->rowCount() > 1) return {T{}, Error(multipleRowsMessage(sql, params))};
    T record{};
    Status st = readRow(*rows, 0, record);
    return {std::move(record), std::move(st)};
}

template <class... T>
Status DbMap::insert(T&... records) {
    Status result;
    // Left to right, stopping at the first failure.
    (void)((result = insertOne(records), result.ok()) && ...);
    return result;
}

template <class T>
Status DbMap::insertAll(std::vector<T>& records) {
    for (T& r : records) {
        if (auto st = insertOne(r); !st) return st;
    }
    return {};
}

template <class T>
Status DbMap::insertOne(T& record) {
    const std::string& sql = statements(T::tableName).insert;
    auto rows = pool_->run(sql, nonKeyParams(record), true);
    if (!rows) return rows.error();
    if (rows->rowCount() == 0) return Error("no key returned by " + sql);
    if (rows->rowCount() > 1) return Error("more than one key returned by " + sql);
    return readKey(*rows, record);
}

template <class... T>
Result<int64_t> DbMap::update(const T&... records) {
    int64_t total = 0;
    Status failure;
    auto one = [&](const auto& record) {
        auto n = updateOne(record);
        if (!n) {
            failure = n.error();
            return false;
        }
        total += *n;
        return true;
    };
    (void)(one(records) && ...);
    if (!failure) return failure.error();
    return total;
}

template <class T>
Result<int64_t> DbMap::updateOne(const T& record) {
    Params params = nonKeyParams(record);
    params.emplace_back(record.id);
    auto rows = pool_->run(statements(T::tableName).update, params, true);
    if (!rows) return rows.error();
    return rows->affectedRows();
}

}  // namespace wendal
