#include "database/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "database/conninfo_mask.hpp"
#include "database/database_error.hpp"
#include "base/text.hpp"

namespace wendal {
namespace {

using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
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

// Sets our statement timeout where nothing else has, and gives the one in force, in
// seconds (0: none).
constexpr std::string_view kSessionSetup =
    "select extract(epoch from (case when current_setting('statement_timeout') = '0' "
    "then set_config('statement_timeout', $1, false) "
    "else current_setting('statement_timeout') end)::interval)";

// "cached plan must not change result type": a prepared statement whose tables changed
// shape under it (a column's type altered by hand). It ran nothing, so preparing it
// again and running it once more is safe.
constexpr std::string_view kFeatureNotSupported = "0A000";

}  // namespace

class Connection {
public:
    explicit Connection(PGconn* conn) : conn_(conn, &PQfinish) {}

    PGconn* get() const { return conn_.get(); }

    // False once a statement went unanswered: whatever arrives later on this connection
    // would belong to that statement.
    bool usable() const { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

    // An idle connection never has anything to read: we use no LISTEN and send nothing
    // unasked. Anything waiting (a restarted server's farewell, or end of file) means the
    // server side is gone, so the connection is dropped before a statement is lost on it.
    bool alive() const {
        if (!usable()) return false;
        pollfd p{PQsocket(conn_.get()), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    Status setUpSession() {
        std::string timeout(kDefaultStatementTimeout);
        const char* values[] = {timeout.c_str()};
        auto res = exec(kSessionSetup, 1, values, false);
        if (!res) return res.error();
        double seconds = 0;
        std::string_view text = PQgetvalue(res->get(), 0, 0);
        std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (seconds > 0)
            answerLimit_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::duration<double>(seconds)) + kAnswerGrace;
        return {};
    }

    // Runs one statement and gives its result, or the error it ended with.
    Result<PgResultPtr> exec(std::string_view sql, int n, const char* const* values, bool prepare) {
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

private:
    Result<PgResultPtr> execPrepared(std::string_view sql, int n, const char* const* values) {
        auto name = prepared(sql);
        if (!name) return name.error();
        return answer(PQsendQueryPrepared(conn_.get(), name->c_str(), n, values, nullptr, nullptr, 0));
    }

    // Name of this connection's prepared statement for `sql`, preparing it on first use.
    Result<std::string> prepared(std::string_view sql) {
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
    void forget(std::string_view sql) {
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) return;
        std::string deallocate = "deallocate " + it->second;  // our own name, never input
        prepared_.erase(it);
        (void)answer(PQsendQuery(conn_.get(), deallocate.c_str()));
    }

    // Collects the answer to what was just sent, waiting no longer than answerLimit_.
    Result<PgResultPtr> answer(int sent) {
        if (!sent) return Error(connectionMessage(conn_.get()));
        auto deadline = std::chrono::steady_clock::now() + answerLimit_;
        PgResultPtr kept(nullptr, &PQclear);
        for (;;) {
            if (!PQconsumeInput(conn_.get())) {
                broken_ = true;
                return Error(connectionMessage(conn_.get()));
            }
            while (!PQisBusy(conn_.get())) {
                PGresult* next = PQgetResult(conn_.get());
                if (next == nullptr) return finish(std::move(kept));
                // Of several results the first failure counts, else the last one.
                if (kept && !succeeded(kept.get())) PQclear(next);
                else kept.reset(next);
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

    static bool succeeded(const PGresult* res) {
        auto status = PQresultStatus(res);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    Result<PgResultPtr> finish(PgResultPtr res) {
        if (!res) return Error(connectionMessage(conn_.get()));
        if (!succeeded(res.get())) return serverError(res.get());
        return res;
    }

    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
    uint64_t preparedCount_ = 0;
    // Until the session is set up: only what a first round trip can reasonably take.
    std::chrono::milliseconds answerLimit_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(30) + kAnswerGrace);
    bool broken_ = false;
};

// ---- Rows ----

Rows::Rows(void* pgresult) : result_(pgresult) {}
Rows::Rows(Rows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
Rows& Rows::operator=(Rows&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
}
Rows::~Rows() {
    if (result_) PQclear(static_cast<PGresult*>(result_));
}
int Rows::rowCount() const { return PQntuples(static_cast<PGresult*>(result_)); }
int Rows::columnCount() const { return PQnfields(static_cast<PGresult*>(result_)); }
std::string_view Rows::columnName(int column) const { return PQfname(static_cast<PGresult*>(result_), column); }
bool Rows::isNull(int row, int column) const { return PQgetisnull(static_cast<PGresult*>(result_), row, column); }
std::string_view Rows::value(int row, int column) const {
    auto* res = static_cast<PGresult*>(result_);
    return {PQgetvalue(res, row, column), static_cast<size_t>(PQgetlength(res, row, column))};
}
int64_t Rows::affectedRows() const {
    std::string_view text = PQcmdTuples(static_cast<PGresult*>(result_));
    int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// ---- Pool ----

Pool::Pool(std::string conninfo, size_t maxOpen) : conninfo_(std::move(conninfo)), maxOpen_(maxOpen) {}

Pool::~Pool() { close(); }

Result<std::unique_ptr<Pool>> Pool::create(const std::string& conninfo, size_t maxOpen) {
    char* err = nullptr;
    ConninfoPtr options(PQconninfoParse(conninfo.c_str(), &err), &PQconninfoFree);
    if (!options) {
        std::string msg = err ? err : "out of memory";
        PQfreemem(err);
        msg.resize(trimEnd(msg, "\n").size());
        return Error("cannot parse DATABASE_URL: " + maskPassword(msg, conninfo));
    }
    return std::unique_ptr<Pool>(new Pool(conninfo, maxOpen));
}

void Pool::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    idle_.clear();
}

Result<std::unique_ptr<Connection>> Pool::acquire() {
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) return Error("database handle is closed");
            while (!idle_.empty()) {
                auto conn = std::move(idle_.back());
                idle_.pop_back();
                if (conn->alive()) return conn;
                --open_;  // a dead one is dropped; its slot is free again
            }
            if (open_ < maxOpen_) break;
            available_.wait(lock);
        }
        ++open_;
    }
    // Connect outside the lock: it takes a network round trip or several.
    // Key words given earlier are overridden by those of the connection string, so our
    // connect timeout applies only where the string sets none.
    std::string connectTimeout(kConnectTimeoutSeconds);
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {connectTimeout.c_str(), conninfo_.c_str(), nullptr};
    auto conn = std::make_unique<Connection>(PQconnectdbParams(keywords, values, 1));
    // Server notices ("relation already exists, skipping") would otherwise go to standard
    // error between our log lines.
    PQsetNoticeProcessor(conn->get(), [](void*, const char*) {}, nullptr);
    Status ready = PQstatus(conn->get()) == CONNECTION_OK ? conn->setUpSession() : Error(connectionMessage(conn->get()));
    if (!ready) {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        available_.notify_one();
        return Error("cannot connect to the database: " + maskPassword(ready.error().message, conninfo_));
    }
    return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && conn->usable() && PQtransactionStatus(conn->get()) == PQTRANS_IDLE) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
    }
    available_.notify_one();
}

namespace {

// The parameters as the C strings libpq takes; refuses what such a string cannot carry.
Result<std::vector<std::string>> parameterTexts(const Params& params) {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) {
        if (const auto* i = std::get_if<int64_t>(&p)) {
            texts.push_back(std::to_string(*i));
            continue;
        }
        const std::string& text = std::get<std::string>(p);
        // libpq takes parameters as C strings: a NUL would silently cut the value, and
        // PostgreSQL text cannot hold one anyway.
        if (text.find('\0') != std::string::npos)
            return Error("parameter $" + std::to_string(texts.size() + 1) +
                         " holds a NUL character, which database text cannot store");
        texts.push_back(text);
    }
    return texts;
}

Result<Rows> runOn(Connection& conn, std::string_view sql, const std::vector<std::string>& texts, bool prepare) {
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const auto& t : texts) values.push_back(t.c_str());
    auto res = conn.exec(sql, static_cast<int>(values.size()), values.data(), prepare);
    if (!res) return res.error();
    return Rows(res->release());
}

}  // namespace

Result<Rows> Pool::run(std::string_view sql, const Params& params, bool prepare) {
    auto texts = parameterTexts(params);
    if (!texts) return texts.error();
    auto acquired = acquire();
    if (!acquired) return acquired.error();
    std::unique_ptr<Connection> conn = std::move(acquired.value());
    auto rows = runOn(*conn, sql, *texts, prepare);
    release(std::move(conn));
    return rows;
}

Result<Session> Pool::session() {
    auto acquired = acquire();
    if (!acquired) return acquired.error();
    return Session(*this, std::move(acquired.value()));
}

// ---- Session ----

Session::Session(Pool& pool, std::unique_ptr<Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}

Session::Session(Session&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Session::~Session() {
    if (conn_) pool_->release(std::move(conn_));
}

Result<Rows> Session::run(std::string_view sql, const Params& params) {
    assert(conn_ && "the session's connection was discarded");
    auto texts = parameterTexts(params);
    if (!texts) return texts.error();
    return runOn(*conn_, sql, *texts, false);
}

void Session::discard() {
    if (!conn_) return;
    conn_.reset();
    {
        std::lock_guard lock(pool_->mutex_);
        --pool_->open_;
    }
    pool_->available_.notify_one();
}

}  // namespace wendal
