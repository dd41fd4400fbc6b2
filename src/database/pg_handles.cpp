/*
 * PgFree's overloads pick PQfinish or PQclear by the type of the pointer.
 */
#include "database/pg_handles.hpp"

#include <libpq-fe.h>

namespace wendal {

void PgFree::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }
void PgFree::operator()(pg_result* result) const noexcept { PQclear(result); }

}  // namespace wendal
