#pragma once
// The result of one statement. Owns libpq's result and frees it when it ends; libpq's own
// header stays in the .cpp files of this folder.
#include <cstdint>
#include <memory>
#include <string_view>

struct pg_result;  // libpq's PGresult

namespace wendal {

struct PgResultClear {
    void operator()(pg_result* result) const noexcept;
};
using PgResultHandle = std::unique_ptr<pg_result, PgResultClear>;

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
