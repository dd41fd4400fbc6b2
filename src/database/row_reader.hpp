#pragma once
// Turning result rows into records, or into their fields' values one by one: columns
// meet fields by name, ignoring letter case.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "database/pool.hpp"
#include "database/records.hpp"

namespace wendal {

// Conversions from the text form of a column value; false when the value does not fit.
bool assignColumn(std::string_view text, int64_t& out);
bool assignColumn(std::string_view text, uint16_t& out);
bool assignColumn(std::string_view text, bool& out);
bool assignColumn(std::string_view text, std::string& out);
std::string_view fieldTypeName(const int64_t&);
std::string_view fieldTypeName(const uint16_t&);
std::string_view fieldTypeName(const bool&);
std::string_view fieldTypeName(const std::string&);

bool equalFold(std::string_view a, std::string_view b);
std::string multipleRowsMessage(std::string_view sql, const Params& params);

// For each field of the record, the result column that fills it, or -1.
struct ColumnMapping {
    std::vector<int> columnOfField;
    std::string unmatchedColumn;  // first result column without a field, if any
};

template <class T>
ColumnMapping mapColumns(const Rows& rows) {
    ColumnMapping m;
    std::vector<bool> used(static_cast<size_t>(rows.columnCount()), false);
    T probe{};
    T::forEachField(probe, [&](const auto& info, auto&) {
        int found = -1;
        for (int c = 0; c < rows.columnCount(); ++c) {
            if (equalFold(rows.columnName(c), info.column)) {
                found = c;
                used[c] = true;
                break;
            }
        }
        m.columnOfField.push_back(found);
    });
    for (int c = 0; c < rows.columnCount(); ++c) {
        if (!used[c]) {
            m.unmatchedColumn = std::string(rows.columnName(c));
            break;
        }
    }
    return m;
}

// The mapping for statements that list the record's columns in field order.
template <class T>
const ColumnMapping& fieldOrderMapping() {
    static const ColumnMapping mapping = [] {
        ColumnMapping m;
        T probe{};
        T::forEachField(probe, [&](const auto&, auto&) { m.columnOfField.push_back(static_cast<int>(m.columnOfField.size())); });
        return m;
    }();
    return mapping;
}

template <class T>
Error unmatchedColumnError(const ColumnMapping& m) {
    return Error("result column \"" + m.unmatchedColumn + "\" matches no field of " + std::string(T::recordName));
}

template <class T>
Result<ColumnMapping> columnMapping(const Rows& rows) {
    ColumnMapping m = mapColumns<T>(rows);
    if (!m.unmatchedColumn.empty()) return unmatchedColumnError<T>(m);
    return m;
}

template <class T>
Error nullColumnError(const FieldInfo& info) {
    return Error("column \"" + std::string(info.column) + "\" is NULL and cannot be read into " +
                 std::string(T::recordName) + "." + std::string(info.jsonKey));
}

template <class T, class M>
Error unfitColumnError(const FieldInfo& info, std::string_view text, const M& member) {
    return Error("column \"" + std::string(info.column) + "\" value " + std::string(text) + " does not fit " +
                 std::string(T::recordName) + "." + std::string(info.jsonKey) + " of type " +
                 std::string(fieldTypeName(member)));
}

// Reads one column into a field's member; fails at NULL and at a value the member cannot hold.
template <class T, class M>
Status readColumn(const Rows& rows, int row, int column, const FieldInfo& info, M& member) {
    if (rows.isNull(row, column)) return nullColumnError<T>(info);
    std::string_view text = rows.value(row, column);
    if (!assignColumn(text, member)) return unfitColumnError<T>(info, text, member);
    return {};
}

template <class T>
Status readMappedRow(const Rows& rows, int row, const ColumnMapping& m, T& record) {
    Status result;
    size_t i = 0;
    T::forEachField(record, [&](const FieldInfo& info, auto& member) {
        int c = m.columnOfField[i++];
        if (c < 0 || !result.ok()) return;
        result = readColumn<T>(rows, row, c, info, member);
    });
    return result;
}

// The rows of one statement as records of T, their columns matched to T's fields once.
// A row is read into a record, or its field values are handed out one by one without
// a record, which spares copying every text of a long list.
template <class T>
class RecordRows {
public:
    RecordRows(Rows rows, ColumnMapping mapping) : rows_(std::move(rows)), mapping_(std::move(mapping)) {}

    int size() const { return rows_.rowCount(); }

    Status read(int row, T& record) const { return readMappedRow(rows_, row, mapping_, record); }

    // Calls visit(field, value) for each field of the row in record order, field being
    // its index: value is the column's value, a std::string_view for a text field, or
    // the field's initial value where no column fills it. Stops with read's error where
    // read would fail.
    template <class Visit>
    Status visit(int row, Visit&& visit) const {
        static const T initial{};
        Status result;
        size_t i = 0;
        T::forEachField(initial, [&](const FieldInfo& info, const auto& member) {
            const size_t field = i++;
            if (!result.ok()) return;
            const int c = mapping_.columnOfField[field];
            using M = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<M, std::string>) {
                if (c < 0) {
                    visit(field, std::string_view(member));
                    return;
                }
                if (rows_.isNull(row, c)) {
                    result = nullColumnError<T>(info);
                    return;
                }
                visit(field, rows_.value(row, c));
            } else {
                if (c < 0) {
                    visit(field, member);
                    return;
                }
                M value{};
                result = readColumn<T>(rows_, row, c, info, value);
                if (result.ok()) visit(field, value);
            }
        });
        return result;
    }

private:
    Rows rows_;
    ColumnMapping mapping_;
};

// Reads one row; a column without a field is reported after the rest of the row is read.
template <class T>
Status readRow(const Rows& rows, int row, T& record) {
    ColumnMapping m = mapColumns<T>(rows);
    if (auto st = readMappedRow(rows, row, m, record); !st) {
        record = T{};
        return st;
    }
    if (!m.unmatchedColumn.empty()) return unmatchedColumnError<T>(m);
    return {};
}

template <class T>
Params nonKeyParams(const T& record) {
    Params params;
    T::forEachField(record, [&](const auto& info, const auto& member) {
        if (info.key) return;
        using M = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<M, std::string>) params.emplace_back(member);
        else if constexpr (std::is_same_v<M, bool>) params.emplace_back(std::string(member ? "true" : "false"));
        else params.emplace_back(static_cast<int64_t>(member));
    });
    return params;
}

template <class T>
Status readKey(const Rows& rows, T& record) {
    if (rows.isNull(0, 0) || !assignColumn(rows.value(0, 0), record.id))
        return Error("the key returned for " + std::string(T::tableName) + " is not an integer");
    return {};
}

}  // namespace wendal
