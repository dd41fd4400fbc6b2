/*
 * Turns a column's text into a field's C++ value and supplies wording for the errors when rows do
 * not fit. The row templates pass the record's member to assignColumn, so the member's type picks
 * the overload. A refused text leaves the output as it was.
 */
#include "database/row_reader.hpp"

#include <charconv>
#include <limits>

namespace wendal {

bool assignColumn(std::string_view text, int64_t& out) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "12a" stops early and an empty text fails, so both are
    // refused.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

bool assignColumn(std::string_view text, uint16_t& out) {
    int64_t v = 0;
    // Read wide first, so 65536 is refused here instead of wrapping to 0 in the cast.
    if (!assignColumn(text, v) || v < 0 || v > std::numeric_limits<uint16_t>::max()) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool assignColumn(std::string_view text, bool& out) {
    // PostgreSQL's text form of a boolean is one letter; "true" is refused.
    if (text == "t") out = true;
    else if (text == "f") out = false;
    else return false;
    return true;
}

bool assignColumn(std::string_view text, std::string& out) {
    out.assign(text);
    return true;
}

std::string_view fieldTypeName(const int64_t&) { return "int64"; }
std::string_view fieldTypeName(const uint16_t&) { return "uint16"; }
std::string_view fieldTypeName(const bool&) { return "bool"; }
std::string_view fieldTypeName(const std::string&) { return "string"; }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string multipleRowsMessage(std::string_view sql, const Params& params) {
    std::string msg = "more than one row for \"";
    msg.append(sql);
    msg += "\" with parameters [";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) msg += ' ';
        if (const auto* n = std::get_if<int64_t>(&params[i])) msg += std::to_string(*n);
        else msg += std::get<std::string>(params[i]);
    }
    msg += "]";
    return msg;
}

}  // namespace wendal
