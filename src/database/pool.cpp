#include "database/pool.hpp"

#include <cassert>

#include "database/conninfo_mask.hpp"
#include "database/connection.hpp"

namespace wendal {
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

}  // namespace

// ---- Pool ----

Pool::Pool(std::string conninfo, size_t maxOpen) : conninfo_(std::move(conninfo)), maxOpen_(maxOpen) {}

Pool::~Pool() { close(); }

Result<std::unique_ptr<Pool>> Pool::create(const std::string& conninfo, size_t maxOpen) {
    if (auto parsed = checkConninfo(conninfo); !parsed)
        return Error("cannot parse DATABASE_URL: " + maskPassword(parsed.error().message, conninfo));
    return std::unique_ptr<Pool>(new Pool(conninfo, maxOpen));
}

void Pool::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    idle_.clear();
}

Pool::Usage Pool::usage() const {
    std::lock_guard lock(mutex_);
    // A slot being connected counts as open and in use: its statement is waiting for it.
    return {open_, open_ - idle_.size(), maxOpen_};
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
    auto conn = Connection::open(conninfo_);
    if (!conn) {
        forget();
        return Error("cannot connect to the database: " + maskPassword(conn.error().message, conninfo_));
    }
    return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && conn->reusable()) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
    }
    available_.notify_one();
}

// Frees the slot of a connection that was closed or never opened.
void Pool::forget() {
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    available_.notify_one();
}

Result<Lease> Pool::lease() {
    auto acquired = acquire();
    if (!acquired) return acquired.error();
    return Lease(*this, std::move(acquired.value()));
}

Result<Rows> Pool::run(std::string_view sql, const Params& params, bool prepare) {
    // Refused before a connection is taken for it.
    auto texts = parameterTexts(params);
    if (!texts) return texts.error();
    auto leased = lease();
    if (!leased) return leased.error();
    return leased->runTexts(sql, *texts, prepare);
}

// ---- Lease ----

Lease::Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Lease::~Lease() {
    if (conn_) pool_->release(std::move(conn_));
}

Result<Rows> Lease::run(std::string_view sql, const Params& params, bool prepare) {
    auto texts = parameterTexts(params);
    if (!texts) return texts.error();
    return runTexts(sql, *texts, prepare);
}

Result<Rows> Lease::runTexts(std::string_view sql, const std::vector<std::string>& texts, bool prepare) {
    assert(conn_ && "the lease's connection was discarded");
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const auto& t : texts) values.push_back(t.c_str());
    return conn_->exec(sql, static_cast<int>(values.size()), values.data(), prepare);
}

void Lease::discard() {
    if (!conn_) return;
    conn_.reset();
    pool_->forget();
}

}  // namespace wendal
