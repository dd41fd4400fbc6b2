#pragma once
// Answer bodies written straight from result rows: a long list never exists as records,
// its texts go from the result to the body without a copy in between.
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "database/db_map.hpp"

namespace wendal::apiui {

// Writes one row as writeJson writes the record RecordRows::read gives for it, and fails
// where that read does.
template <class T>
Status writeRowJson(JsonWriter& w, const RecordRows<T>& rows, int row) {
    const std::vector<std::string>& keys = quotedKeys<T>();
    w.beginObject();
    Status st = rows.visit(row, [&](size_t field, const auto& value) {
        w.quotedKey(keys[field]);
        w.value(value);
    });
    w.endObject();
    return st;
}

// The body toJson(db.select<T>(sql, params)) gives, or select's error.
template <class T>
Result<std::string> selectJson(DbMap& db, std::string_view sql, const Params& params = {}) {
    auto rows = db.selectRows<T>(sql, params);
    if (!rows) return rows.error();
    JsonWriter w;
    w.beginArray();
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = writeRowJson(w, *rows, r); !st) return st.error();
        // Rows differ only in their texts' lengths. Room for all of them, with a margin
        // for longer texts, spares copying a body of megabytes each time it outgrows its
        // buffer.
        if (r == 0) w.reserve(w.size() * static_cast<size_t>(rows->size()) * 5 / 4 + 2);
    }
    return w.endArray().finish().take();
}

}  // namespace wendal::apiui
