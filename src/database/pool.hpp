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

namespace wendal {

// A statement parameter: bound, never spliced into the statement text.
using Param = std::variant<int64_t, std::string>;
using Params = std::vector<Param>;

class Connection;

// The rows of one statement's result, read as text.
class Rows {
public:
    explicit Rows(void* pgresult);  // takes ownership of a PGresult*
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    int rowCount() const;
    int columnCount() const;
    std::string_view columnName(int column) const;
    bool isNull(int row, int column) const;
    std::string_view value(int row, int column) const;
    int64_t affectedRows() const;  // for insert, update and delete

private:
    void* result_;
};

class Pool;

// One connection of the pool kept for statements that must share a session (a
// session-level advisory lock, say); it goes back to the pool when this ends.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    // Runs one statement on this session's connection, as Pool::run does.
    Result<Rows> run(std::string_view sql, const Params& params = {});

    // Closes the connection instead of lending it again: the server then drops whatever
    // the session still held.
    void discard();

private:
    friend class Pool;
    Session(Pool& pool, std::unique_ptr<Connection> conn);

    Pool* pool_;
    std::unique_ptr<Connection> conn_;
};

class Pool {
public:
    // Parses the libpq connection string (URL or keyword/value); connects lazily.
    static Result<std::unique_ptr<Pool>> create(const std::string& conninfo, size_t maxOpen = 32);
    ~Pool();

    // Runs one statement. `prepare` keeps a server-side prepared statement per connection,
    // for the fixed statements that run often; one that a hand-made table change has made
    // stale is prepared again and run once more. A text parameter holding NUL is refused
    // before anything is sent. Every statement is bounded in time: by the server's
    // statement_timeout (the connection string's own, else 30 s) and, should the server
    // stop answering altogether, by the client giving the connection up 10 s later.
    Result<Rows> run(std::string_view sql, const Params& params, bool prepare = false);

    // Borrows one connection until the session ends.
    Result<Session> session();

    // Closes every idle connection; connections in use close when returned.
    void close();

private:
    friend class Session;
    explicit Pool(std::string conninfo, size_t maxOpen);
    Result<std::unique_ptr<Connection>> acquire();
    void release(std::unique_ptr<Connection> conn);

    std::string conninfo_;
    size_t maxOpen_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    size_t open_ = 0;
    bool closed_ = false;
};

}  // namespace wendal
