#pragma once
// Reading a request body into a record, with the rules clients of the API rely on:
// - only the first JSON value of the body is read; whatever follows it is ignored;
// - a key names a member by its JSON key exactly or, failing that, without regard to
//   letter case; when a key appears twice the later one wins; unknown keys are ignored;
// - a missing key or a null leaves the member as it was (a null empties a list);
// - a value of the wrong type, or a number that is not an integer in the member's
//   range, fails the read (the remaining members are still filled in).
// A body that is not well-formed fails with JsonSyntaxError; a value that does not fit
// its member with JsonTypeError. Both travel in Error::detail so that an API can report
// them field by field.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace wendal {

inline constexpr std::string_view kJsonEndOfInput = "unexpected end of JSON input";

// The body is not well-formed JSON (within its first value).
struct JsonSyntaxError : ErrorDetail {
    std::string msg;  // e.g. "invalid character 'x' looking for beginning of value",
                      // or kJsonEndOfInput
    int64_t offset = 0;  // bytes read when the error was found, the offending byte included

    JsonSyntaxError(std::string m, int64_t o) : msg(std::move(m)), offset(o) {}

    // The body ended (empty, blank or cut short) before its value did.
    bool atEndOfInput() const { return msg == kJsonEndOfInput; }

    // {"Offset":offset}; {} at the end of the input.
    void writeJson(JsonWriter& w) const override;
};

// A JSON value that cannot be stored in its member.
struct JsonTypeError : ErrorDetail {
    std::string value;       // what was found: "string", "number", "number 1.5" (an out of
                             // range or non-integer number), "bool", "array" or "object"
    std::string type;        // the member's type: "int64", "uint16", "string", "bool",
                             // "[]string"; the record's name when the body is not an object
    int64_t offset = 0;      // byte offset just past the value (past the opening bracket
                             // of an array or object)
    std::string structName;  // the record's name, e.g. "WendalServer"; empty at top level
    std::string field;       // the member's JSON key, e.g. "mtu"; empty at top level

    JsonTypeError(std::string v, std::string t, int64_t o, std::string s, std::string f)
        : value(std::move(v)), type(std::move(t)), offset(o), structName(std::move(s)), field(std::move(f)) {}

    // "json: cannot unmarshal string into struct field WendalServer.mtu of type int64",
    // or "json: cannot unmarshal array into value of type WendalServer" at top level.
    std::string message() const;

    // {"Value":...,"Type":{},"Offset":...,"Struct":...,"Field":...}
    void writeJson(JsonWriter& w) const override;
};

namespace json_detail {

// One member of the record being read, as the non-template reader sees it.
struct FieldSlot {
    std::string_view jsonKey;
    std::variant<int64_t*, uint16_t*, bool*, std::string*, std::vector<std::string>*> member;
};

Status readObject(std::string_view body, std::string_view recordName, std::span<const FieldSlot> fields);

}  // namespace json_detail

// Fills out from body; T lists its members through forEachField (see json_writer.hpp)
// and may name itself with a static recordName used in error messages.
template <class T>
Status readJson(std::string_view body, T& out) {
    std::vector<json_detail::FieldSlot> fields;
    T::forEachField(out, [&fields](const auto& field, auto& member) {
        fields.push_back(json_detail::FieldSlot{field.jsonKey, &member});
    });
    std::string_view recordName;
    if constexpr (requires { T::recordName; }) recordName = T::recordName;
    return json_detail::readObject(body, recordName, fields);
}

}  // namespace wendal
