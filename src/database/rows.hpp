#pragma once
// The result of one statement; freed when it ends.
#include <cstdint>
#include <string_view>
#include <utility>

#include "database/pg_handles.hpp"

namespace wendal {

// The rows of one statement's result, read as text.
class Rows {
public:
    explicit Rows(PgResultHandle result) : result_(std::move(result)) {}

    int rowCount() const;
    int columnCount() const;
    std::string_view columnName(int column) const;
    bool isNull(int row, int column) const;
    std::string_view value(int row, int column) const;
    int64_t affectedRows() const;  // for insert, update and delete

private:
    PgResultHandle result_;
};

}  // namespace wendal
