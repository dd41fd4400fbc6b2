#pragma once
// A small pool of libpq connections shared by all threads. A connection is checked for
// life before it is lent, so a restarted server costs no failed statements; connecting
// gives up after 10 s unless the connection string sets its own connect_timeout.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "database/rows.hpp"

namespace wendal {

// A statement parameter: bound, never spliced into the statement text.
using Param = std::variant<int64_t, std::string>;
using Params = std::vector<Param>;

class Connection;
class Pool;

// One connection borrowed from the pool; it goes back when the lease ends. Statements
// that must share a session (a session-level advisory lock, say) run on one lease.
class Lease {
public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // Runs one statement on this lease's connection, as Pool::run does.
    Result<Rows> run(std::string_view sql, const Params& params = {}, bool prepare = false);

    // Closes the connection instead of lending it again: the server then drops whatever
    // the session still held.
    void discard();

private:
    friend class Pool;
    Lease(Pool& pool, std::unique_ptr<Connection> conn);
    Result<Rows> runTexts(std::string_view sql, const std::vector<std::string>& texts, bool prepare);

    Pool* pool_;
    std::unique_ptr<Connection> conn_;
};

class Pool {
public:
    // Parses the libpq connection string (URL or keyword/value); connects lazily.
    static Result<std::unique_ptr<Pool>> create(const std::string& conninfo, size_t maxOpen = 32);
    ~Pool();

    // Runs one statement on a connection leased for it. `prepare` keeps a server-side
    // prepared statement per connection, for the fixed statements that run often; one
    // that a hand-made table change has made stale is prepared again and run once more. A
    // text parameter holding NUL is refused before anything is sent. Every statement is
    // bounded in time: by the server's statement_timeout (the connection string's own,
    // else 30 s) and, should the server stop answering altogether, by the client giving
    // the connection up 10 s later.
    Result<Rows> run(std::string_view sql, const Params& params, bool prepare = false);

    // Borrows one connection until the lease ends; waits while all are lent.
    Result<Lease> lease();

    // Closes every idle connection; connections in use close when returned.
    void close();

    // Connections open now, and of them the ones lent out (running a statement or held by
    // a lease); the difference waits idle.
    struct Usage {
        size_t open = 0;
        size_t inUse = 0;
        size_t max = 0;
    };
    Usage usage() const;

private:
    friend class Lease;
    explicit Pool(std::string conninfo, size_t maxOpen);
    Result<std::unique_ptr<Connection>> acquire();
    void release(std::unique_ptr<Connection> conn);
    void forget();

    std::string conninfo_;
    size_t maxOpen_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    size_t open_ = 0;
    bool closed_ = false;
};

}  // namespace wendal
