/*
 * Builds a table's SQL from its record's field descriptions. One pass over the fields grows the
 * column, definition, placeholder and assignment lists side by side, and the four statements are
 * joined from them. Parameters are numbered over the non-key fields in record order, the order in
 * which nonKeyParams lists their values.
 */
#include "database/statements.hpp"

#include "database/records.hpp"

namespace wendal {
namespace {

std::string quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

template <class T>
TableStatements buildTableStatements(const std::vector<std::vector<std::string_view>>& uniqueTogether) {
    TableStatements s;
    std::string table = quote(T::tableName);
    std::string columns, definitions, placeholders, assignments, keyColumn;
    int nonKey = 0;
    T probe{};
    T::forEachField(probe, [&](const auto& info, auto&) {
        if (!columns.empty()) {
            columns += ",";
            definitions += ", ";
            placeholders += ",";
        }
        columns += quote(info.column);
        definitions += quote(info.column) + " " + std::string(info.sqlType);
        if (info.key) {
            // The key is assigned by the database; the dialect has no word for that, so
            // only its blank remains.
            definitions += " not null primary key ";
            // The key takes a place in the column list but no number: the values for clients start
            // default,$1,$2.
            placeholders += "default";
            keyColumn = quote(info.column);
            return;
        }
        if (info.unique) definitions += " unique";
        ++nonKey;
        placeholders += "$" + std::to_string(nonKey);
        if (!assignments.empty()) assignments += ", ";
        assignments += quote(info.column) + "=$" + std::to_string(nonKey);
    });
    for (const auto& group : uniqueTogether) {
        // A group of columns a and b adds , unique ("a", "b") after the last column.
        definitions += ", unique (";
        for (size_t i = 0; i < group.size(); ++i) definitions += (i ? ", " : "") + quote(group[i]);
        definitions += ")";
    }
    s.create = "create table if not exists " + table + " (" + definitions + ") ;";
    s.get = "select " + columns + " from " + table + " where " + keyColumn + "=$1;";
    s.insert = "insert into " + table + " (" + columns + ") values (" + placeholders + ") returning " + keyColumn + ";";
    // The key's value is bound last: Client has eight non-key fields, so its id is $9.
    s.update = "update " + table + " set " + assignments + " where " + keyColumn + "=$" + std::to_string(nonKey + 1) + ";";
    return s;
}

// The template's body is visible only here, so a record type used from another source file needs
// its instantiation in this list to link.
template TableStatements buildTableStatements<WendalServer>(const std::vector<std::vector<std::string_view>>&);
template TableStatements buildTableStatements<Client>(const std::vector<std::vector<std::string_view>>&);

}  // namespace wendal
