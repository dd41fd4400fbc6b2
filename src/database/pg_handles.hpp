#pragma once
// Owners of libpq's handles, each freed by libpq's own function; libpq's header stays in
// the .cpp files of this folder.
#include <memory>

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace wendal {

struct PgFree {
    void operator()(pg_conn* conn) const noexcept;
    void operator()(pg_result* result) const noexcept;
};
using PgConnHandle = std::unique_ptr<pg_conn, PgFree>;
using PgResultHandle = std::unique_ptr<pg_result, PgFree>;

}  // namespace wendal
