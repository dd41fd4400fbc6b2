#include "api/ui/error_response.hpp"

#include <charconv>
#include <limits>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "database/database_error.hpp"
#include "http/client.hpp"

namespace wendal::apiui {
namespace {

// PostgreSQL sends positions and line numbers as text; an absent one is zero.
int64_t number(const std::string& text) {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void writeInnerError(JsonWriter& w, const Error& error);

void writeDatabaseError(JsonWriter& w, const DatabaseError& e) {
    w.key("Severity").value(e.severity);
    w.key("SeverityUnlocalized").value(e.severityNonlocalized);
    w.key("Code").value(e.code);
    w.key("Message").value(e.message);
    w.key("Detail").value(e.detail);
    w.key("Hint").value(e.hint);
    w.key("Position").value(number(e.position));
    w.key("InternalPosition").value(number(e.internalPosition));
    w.key("InternalQuery").value(e.internalQuery);
    w.key("Where").value(e.where);
    w.key("SchemaName").value(e.schemaName);
    w.key("TableName").value(e.tableName);
    w.key("ColumnName").value(e.columnName);
    w.key("DataTypeName").value(e.dataTypeName);
    w.key("ConstraintName").value(e.constraintName);
    w.key("File").value(e.file);
    w.key("Line").value(number(e.line));
    w.key("Routine").value(e.routine);
}

void writeInnerError(JsonWriter& w, const Error& error) {
    w.beginObject();
    if (const auto* e = error.as<DatabaseError>()) {
        writeDatabaseError(w, *e);
    } else if (const auto* e = error.as<NumError>()) {
        w.key("Func").value(e->func).key("Num").value(e->num);
        w.key("Err").beginObject().endObject();
    } else if (const auto* e = error.as<JsonSyntaxError>(); e && !e->atEndOfInput()) {
        // A body that simply ended is reported like any end of input, without an offset.
        w.key("Offset").value(e->offset);
    } else if (const auto* e = error.as<JsonTypeError>()) {
        w.key("Value").value(e->value);
        w.key("Type").beginObject().endObject();
        w.key("Offset").value(e->offset);
        w.key("Struct").value(e->structName);
        w.key("Field").value(e->field);
    } else if (const auto* e = error.as<http::RequestError>()) {
        w.key("Op").value(e->op).key("URL").value(e->url);
        w.key("Err");
        writeInnerError(w, e->err);
    }
    w.endObject();
}

Error numError(std::string_view text, const char* reason) {
    auto detail = std::make_shared<NumError>();
    detail->num = std::string(text);
    return Error("strconv.Atoi: parsing \"" + detail->num + "\": " + reason, detail);
}

}  // namespace

Result<int64_t> parseId(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return numError(text, "invalid syntax");
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (end != digits.data() + digits.size()) {
        // from_chars stops at the first non-digit, or at the last digit when out of range.
        for (char c : digits)
            if (c < '0' || c > '9') return numError(text, "invalid syntax");
        return numError(text, "value out of range");
    }
    if (ec == std::errc::result_out_of_range) return numError(text, "value out of range");
    constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return numError(text, "value out of range");
    if (negative) return static_cast<int64_t>(0 - magnitude);
    return static_cast<int64_t>(magnitude);
}

http::Response errorResponse(http::StatusCode status, std::string_view message, const Error* inner) {
    JsonWriter w;
    w.beginObject().key("message").value(message);
    if (inner) {
        w.key("innerError");
        writeInnerError(w, *inner);
    }
    w.endObject().finish();

    http::Response response{status, 11};
    response.set(http::Field::content_type, "application/json");
    response.body() = w.take();
    response.prepare_payload();
    return response;
}

}  // namespace wendal::apiui
