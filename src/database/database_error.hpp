#pragma once
// Everything PostgreSQL reports about a failed statement, kept so that the management
// API can show it to an operator as it came.
#include <string>

#include "base/result.hpp"

namespace wendal {

struct DatabaseError : ErrorDetail {
    std::string severity;
    std::string severityNonlocalized;
    std::string code;  // SQLSTATE
    std::string message;
    std::string detail;
    std::string hint;
    std::string position;
    std::string internalPosition;
    std::string internalQuery;
    std::string where;
    std::string schemaName;
    std::string tableName;
    std::string columnName;
    std::string dataTypeName;
    std::string constraintName;
    std::string file;
    std::string line;
    std::string routine;

    // Every field under its Go name, position and line as numbers (0 when absent).
    void writeJson(JsonWriter& w) const override;
};

// SQLSTATE classes callers decide on.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";

inline const DatabaseError* databaseError(const Error& e) { return e.as<DatabaseError>(); }

}  // namespace wendal
