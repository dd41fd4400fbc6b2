#pragma once
// Compact JSON output for API answers, error bodies and notifications. Strings are
// escaped so that the text is safe to embed in HTML and always valid UTF-8: "<", ">",
// "&", U+2028 and U+2029 are escaped, and every byte that is not part of a valid UTF-8
// sequence becomes \ufffd.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendal {

// Appends s as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Streaming writer; commas are placed automatically. The caller keeps begin/end and
// key/value pairs balanced.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    // A key already quoted and escaped, with its colon, as quotedKey() makes it.
    JsonWriter& quotedKey(std::string_view text);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& null();
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    JsonWriter& value(I n) {
        if constexpr (std::is_signed_v<I>) return signedValue(n);
        else return unsignedValue(n);
    }

    // Ends the document with its line feed.
    JsonWriter& finish();

    // Room for a document of that many bytes, for writers that can tell its size.
    void reserve(size_t bytes) { out_.reserve(bytes); }
    size_t size() const { return out_.size(); }
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    JsonWriter& signedValue(int64_t n);
    JsonWriter& unsignedValue(uint64_t n);
    void beforeValue();

    std::string out_;
    bool needComma_ = false;
};

// A record is any type that lists its members through a static forEachField(self, visit),
// visit receiving a field description with .jsonKey and a reference to the member. Its
// keys are fixed: the same for every record of the type.
template <class T>
concept JsonRecord = requires(const T& r) { T::forEachField(r, [](const auto&, const auto&) {}); };

// The field description of a record that needs nothing but its JSON keys:
// visit(JsonKey{"issuer"}, r.issuer).
struct JsonKey {
    std::string_view jsonKey;
};

// "key": for name, quoted and escaped, for JsonWriter::quotedKey.
std::string quotedKey(std::string_view name);

// The quoted keys of a record type in field order, made once: escaping them again for
// every record took about a sixth of the time of writing a long list.
template <JsonRecord T>
const std::vector<std::string>& quotedKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> texts;
        T probe{};
        T::forEachField(probe, [&](const auto& field, const auto&) { texts.push_back(quotedKey(field.jsonKey)); });
        return texts;
    }();
    return keys;
}

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& items);

// Writes a scalar, a record (its members in record order) or a list.
template <class T>
void writeJson(JsonWriter& w, const T& v) {
    if constexpr (JsonRecord<T>) {
        const std::vector<std::string>& keys = quotedKeys<T>();
        size_t i = 0;
        w.beginObject();
        T::forEachField(v, [&](const auto&, const auto& member) {
            w.quotedKey(keys[i++]);
            writeJson(w, member);
        });
        w.endObject();
    } else {
        w.value(v);
    }
}

// A list is always an array, an empty one included (never null).
template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& items) {
    w.beginArray();
    for (const auto& item : items) writeJson(w, item);
    w.endArray();
}

// The complete body for a value: its JSON followed by a line feed.
template <class T>
std::string toJson(const T& v) {
    JsonWriter w;
    writeJson(w, v);
    return w.finish().take();
}

}  // namespace wendal
