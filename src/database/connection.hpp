#pragma once
// One libpq connection as the pool lends it: statements bounded in time, prepared
// statements kept per connection, the server's errors with every field it sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "database/pg_handles.hpp"
#include "database/rows.hpp"

namespace wendal {

// Checks a libpq connection string (URL or keyword/value) without connecting; the error
// is libpq's own text.
Status checkConninfo(const std::string& conninfo);

class Connection {
public:
    // Connects and sets the session up; the error is libpq's or the server's own text.
    static Result<std::unique_ptr<Connection>> open(const std::string& conninfo);

    // False once a statement went unanswered: whatever arrives later on this connection
    // would belong to that statement.
    bool usable() const;

    // An idle connection never has anything to read: we use no LISTEN and send nothing
    // unasked. Anything waiting (a restarted server's farewell, or end of file) means the
    // server side is gone, so the connection is dropped before a statement is lost on it.
    bool alive() const;

    // Usable and outside any transaction: fit to be lent again.
    bool reusable() const;

    // Runs one statement and gives its result, or the error it ended with. `prepare` runs
    // it as this connection's prepared statement, preparing it on first use.
    Result<Rows> exec(std::string_view sql, int n, const char* const* values, bool prepare);

private:
    explicit Connection(PgConnHandle conn);

    Status setUpSession();
    Result<Rows> execPrepared(std::string_view sql, int n, const char* const* values);
    Result<std::string> prepared(std::string_view sql);
    void forget(std::string_view sql);
    Result<Rows> answer(int sent);
    Result<Rows> finish(PgResultHandle res);

    PgConnHandle conn_;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
    uint64_t preparedCount_ = 0;
    std::chrono::milliseconds answerLimit_;
    bool broken_ = false;
};

}  // namespace wendal
