#include "database/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <unordered_map>

#include "database/database_error.hpp"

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
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return Error(text.empty() ? "database statement failed" : text);
    }
    std::string msg = d->severity + ": " + d->message + " (SQLSTATE " + d->code + ")";
    return Error(std::move(msg), std::move(d));
}

std::string connectionMessage(const PGconn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

class Connection {
public:
    explicit Connection(PGconn* conn) : conn_(conn, &PQfinish) {}

    PGconn* get() const { return conn_.get(); }

    // An idle connection never has anything to read: we use no LISTEN and send nothing
    // unasked. Anything waiting (a restarted server's farewell, or end of file) means the
    // server side is gone, so the connection is dropped before a statement is lost on it.
    bool alive() const {
        if (PQstatus(conn_.get()) != CONNECTION_OK) return false;
        pollfd p{PQsocket(conn_.get()), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Name of this connection's prepared statement for `sql`, preparing it on first use.
    Result<std::string> prepared(std::string_view sql) {
        // Looked up without copying the statement: this runs for every generated statement.
        if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
        std::string key(sql);
        std::string name = "wendal_" + std::to_string(prepared_.size() + 1);
        PgResultPtr res(PQprepare(conn_.get(), name.c_str(), key.c_str(), 0, nullptr), &PQclear);
        if (!res) return Error(connectionMessage(conn_.get()));
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return serverError(res.get());
        prepared_.emplace(std::move(key), name);
        return name;
    }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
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
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        return Error("cannot parse DATABASE_URL: " + msg);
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
    auto conn = std::make_unique<Connection>(PQconnectdb(conninfo_.c_str()));
    // Server notices ("relation already exists, skipping") would otherwise go to standard
    // error between our log lines.
    PQsetNoticeProcessor(conn->get(), [](void*, const char*) {}, nullptr);
    if (PQstatus(conn->get()) != CONNECTION_OK) {
        std::string msg = connectionMessage(conn->get());
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        available_.notify_one();
        return Error("cannot connect to the database: " + msg);
    }
    return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && PQstatus(conn->get()) == CONNECTION_OK &&
            PQtransactionStatus(conn->get()) == PQTRANS_IDLE) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
    }
    available_.notify_one();
}

Result<Rows> Pool::run(std::string_view sql, const Params& params, bool prepare) {
    auto acquired = acquire();
    if (!acquired) return acquired.error();
    std::unique_ptr<Connection> conn = std::move(acquired.value());

    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) {
        if (const auto* i = std::get_if<int64_t>(&p)) texts.push_back(std::to_string(*i));
        else texts.push_back(std::get<std::string>(p));
    }
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const auto& t : texts) values.push_back(t.c_str());
    int n = static_cast<int>(values.size());

    PGresult* raw = nullptr;
    if (prepare) {
        auto name = conn->prepared(sql);
        if (!name) {
            release(std::move(conn));
            return name.error();
        }
        raw = PQexecPrepared(conn->get(), name->c_str(), n, values.data(), nullptr, nullptr, 0);
    } else {
        std::string text(sql);
        raw = PQexecParams(conn->get(), text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    }
    PgResultPtr res(raw, &PQclear);
    if (!res) {
        Error e(connectionMessage(conn->get()));
        release(std::move(conn));
        return e;
    }
    auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        Error e = serverError(res.get());
        release(std::move(conn));
        return e;
    }
    release(std::move(conn));
    return Rows(res.release());
}

}  // namespace wendal
