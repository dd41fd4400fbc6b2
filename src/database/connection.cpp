#include "database/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "database/database_error.hpp"
#include "database/statements.hpp"

namespace wendal {
namespace {

using ConninfoPtr = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

std::string field(const PGresult* res, int code) {
    const char* v = PQresultErrorField(res, code);
    return v ? v : "";
}

// The server's error with every field it sent. The message reads like
// `ERROR: duplicate key value violates unique constraint "x" (SQLSTATE 23505)`.
Error serverError(const PGresult* res) {
    auto d = std::make_shared<DatabaseError>();
    d->severity = field(res, PG_DIAG_SEVERITY);
    d->severityNonlocalized = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    d->code = field(res, PG_DIAG_SQLSTATE);
    d->message = field(res, PG_DIAG_MESSAGE_PRIMARY);
    d->detail = field(res, PG_DIAG_MESSAGE_DETAIL);
    d->hint = field(res, PG_DIAG_MESSAGE_HINT);
    d->position = field(res, PG_DIAG_STATEMENT_POSITION);
    d->internalPosition = field(res, PG_DIAG_INTERNAL_POSITION);
    d->internalQuery = field(res, PG_DIAG_INTERNAL_QUERY);
    d->where = field(res, PG_DIAG_CONTEXT);
    d->schemaName = field(res, PG_DIAG_SCHEMA_NAME);
    d->tableName = field(res, PG_DIAG_TABLE_NAME);
    d->columnName = field(res, PG_DIAG_COLUMN_NAME);
    d->dataTypeName = field(res, PG_DIAG_DATATYPE_NAME);
    d->constraintName = field(res, PG_DIAG_CONSTRAINT_NAME);
    d->file = field(res, PG_DIAG_SOURCE_FILE);
    d->line = field(res, PG_DIAG_SOURCE_LINE);
    d->routine = field(res, PG_DIAG_SOURCE_FUNCTION);
    if (d->message.empty()) {
        // Client-side failures (a lost connection) carry only the result's message.
        std::string text = PQresultErrorMessage(res);
        text.resize(trimEnd(text, "\n ").size());
        return Error(text.empty() ? "database statement failed" : text);
    }
    std::string msg = d->severity + ": " + d->message + " (SQLSTATE " + d->code + ")";
    return Error(std::move(msg), std::move(d));
}

std::string connectionMessage(const PGconn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    text.resize(trimEnd(text, "\n ").size());
    return text;
}

// How long a statement may run on the server unless the connection string or the
// server's own settings say otherwise. Generous: the listener holds its lock across a
// statement, so this only has to end statements that are stuck (behind another
// session's lock, say), never slow ones.
constexpr std::string_view kDefaultStatementTimeout = "30s";
// What the client waits beyond the server's own limit before it gives the connection up:
// enough for the server's cancellation to arrive, so only a server or network that has
// stopped answering altogether gets here.
constexpr std::chrono::seconds kAnswerGrace{10};
// For a server that accepts connections and then says nothing, unless the connection
// string sets its own.
constexpr std::string_view kConnectTimeoutSeconds = "10";

// "cached plan must not change result type": a prepared statement whose tables changed
// shape under it (a column's type altered by hand). It ran nothing, so preparing it
// again and running it once more is safe.
constexpr std::string_view kFeatureNotSupported = "0A000";

bool succeeded(const PGresult* res) {
    auto status = PQresultStatus(res);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Status checkConninfo(const std::string& conninfo) {
    char* err = nullptr;
    ConninfoPtr options(PQconninfoParse(conninfo.c_str(), &err), &PQconninfoFree);
    if (options) return {};
    std::string msg = err ? err : "out of memory";
    PQfreemem(err);
    msg.resize(trimEnd(msg, "\n").size());
    return Error(std::move(msg));
}

// Until the session is set up: only what a first round trip can reasonably take.
Connection::Connection(PgConnHandle conn)
    : conn_(std::move(conn)),
      answerLimit_(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(30) + kAnswerGrace)) {}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& conninfo) {
    // Key words given earlier are overridden by those of the connection string, so our
    // connect timeout applies only where the string sets none.
    std::string connectTimeout(kConnectTimeoutSeconds);
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {connectTimeout.c_str(), conninfo.c_str(), nullptr};
    std::unique_ptr<Connection> conn(new Connection(PgConnHandle(PQconnectdbParams(keywords, values, 1))));
    // Server notices ("relation already exists, skipping") would otherwise go to standard
    // error between our log lines.
    PQsetNoticeProcessor(conn->conn_.get(), [](void*, const char*) {}, nullptr);
    if (PQstatus(conn->conn_.get()) != CONNECTION_OK) return Error(connectionMessage(conn->conn_.get()));
    if (auto ready = conn->setUpSession(); !ready) return ready.error();
    return conn;
}

bool Connection::usable() const { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Connection::alive() const {
    if (!usable()) return false;
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool Connection::reusable() const { return usable() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }

Status Connection::setUpSession() {
    std::string timeout(kDefaultStatementTimeout);
    const char* values[] = {timeout.c_str()};
    auto res = exec(sql::kSessionSetup, 1, values, false);
    if (!res) return res.error();
    double seconds = 0;
    std::string_view text = res->value(0, 0);
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (seconds > 0)
        answerLimit_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)) +
                       kAnswerGrace;
    return {};
}

Result<Rows> Connection::exec(std::string_view sql, int n, const char* const* values, bool prepare) {
    if (!prepare) {
        std::string text(sql);
        return answer(PQsendQueryParams(conn_.get(), text.c_str(), n, nullptr, values, nullptr, nullptr, 0));
    }
    auto first = execPrepared(sql, n, values);
    if (first) return first;
    const DatabaseError* d = databaseError(first.error());
    if (d == nullptr || d->code != kFeatureNotSupported || !usable()) return first;
    forget(sql);
    return execPrepared(sql, n, values);
}

Result<Rows> Connection::execPrepared(std::string_view sql, int n, const char* const* values) {
    auto name = prepared(sql);
    if (!name) return name.error();
    return answer(PQsendQueryPrepared(conn_.get(), name->c_str(), n, values, nullptr, nullptr, 0));
}

// Name of this connection's prepared statement for `sql`, preparing it on first use.
Result<std::string> Connection::prepared(std::string_view sql) {
    // Looked up without copying the statement: this runs for every generated statement.
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    std::string key(sql);
    std::string name = "wendal_" + std::to_string(++preparedCount_);
    auto res = answer(PQsendPrepare(conn_.get(), name.c_str(), key.c_str(), 0, nullptr));
    if (!res) return res.error();
    prepared_.emplace(std::move(key), name);
    return name;
}

// Drops the server's copy too, so that re-preparing does not pile statements up.
void Connection::forget(std::string_view sql) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) return;
    std::string deallocate = "deallocate " + it->second;  // our own name, never input
    prepared_.erase(it);
    (void)answer(PQsendQuery(conn_.get(), deallocate.c_str()));
}

// Collects the answer to what was just sent, waiting no longer than answerLimit_.
Result<Rows> Connection::answer(int sent) {
    if (!sent) return Error(connectionMessage(conn_.get()));
    auto deadline = std::chrono::steady_clock::now() + answerLimit_;
    PgResultHandle kept;
    for (;;) {
        if (!PQconsumeInput(conn_.get())) {
            broken_ = true;
            return Error(connectionMessage(conn_.get()));
        }
        while (!PQisBusy(conn_.get())) {
            PgResultHandle next(PQgetResult(conn_.get()));
            if (next == nullptr) return finish(std::move(kept));
            // Of several results the first failure counts, else the last one.
            if (!kept || succeeded(kept.get())) kept = std::move(next);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            broken_ = true;
            return Error("the database did not answer within " + std::to_string(answerLimit_.count() / 1000) +
                         " seconds");
        }
        pollfd p{PQsocket(conn_.get()), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            broken_ = true;
            return Error(std::string("cannot wait for the database: ") + std::strerror(errno));
        }
    }
}

Result<Rows> Connection::finish(PgResultHandle res) {
    if (!res) return Error(connectionMessage(conn_.get()));
    if (!succeeded(res.get())) return serverError(res.get());
    return Rows(std::move(res));
}

}  // namespace wendal
