/*
 * Writes the stored fields of a database error as one flat JSON object, converting the two
 * positions and the line from text to integers on the way.
 */
#include "database/database_error.hpp"

#include <charconv>
#include <cstdint>

#include "base/json_writer.hpp"

namespace wendal {
namespace {

// PostgreSQL sends positions and line numbers as text; an absent one is zero.
int64_t number(const std::string& text) {
    int64_t value = 0;
    // The result is not checked because from_chars leaves value at 0 when the text is empty, has
    // no leading number or overflows; "42" gives 42.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

void DatabaseError::writeJson(JsonWriter& w) const {
    // No key is conditional, so readers find the same set in the same order for every error.
    w.beginObject();
    w.key("Severity").value(severity).key("SeverityUnlocalized").value(severityNonlocalized);
    w.key("Code").value(code).key("Message").value(message).key("Detail").value(detail).key("Hint").value(hint);
    w.key("Position").value(number(position)).key("InternalPosition").value(number(internalPosition));
    w.key("InternalQuery").value(internalQuery).key("Where").value(where);
    w.key("SchemaName").value(schemaName).key("TableName").value(tableName).key("ColumnName").value(columnName);
    w.key("DataTypeName").value(dataTypeName).key("ConstraintName").value(constraintName);
    w.key("File").value(file).key("Line").value(number(line)).key("Routine").value(routine);
    w.endObject();
}

}  // namespace wendal
