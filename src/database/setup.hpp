#pragma once
// Preparing the database at the start of every command.
#include <string>

#include "database/db_map.hpp"

namespace wendal {

// Opens the pool for url (DATABASE_URL, a libpq connection string or URI) and creates the
// schema where missing. On failure it writes the error to standard error and ends the
// process with status 2. A second call does nothing.
void SetupDatabase(const std::string& url);

// The data store prepared by SetupDatabase; only read afterwards.
DbMap& dbMap();

// Closes the SQL handle (after a successful dispatch).
void closeDatabase();

// The work of SetupDatabase without stopping the process, for tests and tools.
Result<std::unique_ptr<DbMap>> prepareDatabase(const std::string& conninfo);

}  // namespace wendal
