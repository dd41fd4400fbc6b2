/*
 * Reads a libpq result in place. The views handed out point into memory the result owns, so they
 * must not outlive it.
 */
#include "database/rows.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace wendal {

int Rows::rowCount() const { return PQntuples(result_.get()); }
int Rows::columnCount() const { return PQnfields(result_.get()); }
std::string_view Rows::columnName(int column) const { return PQfname(result_.get(), column); }
bool Rows::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column); }

std::string_view Rows::value(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column), static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

int64_t Rows::affectedRows() const {
    std::string_view text = PQcmdTuples(result_.get());
    int64_t n = 0;
    // Without a row count the text is empty, the parse fails and n stays 0.
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

}  // namespace wendal
