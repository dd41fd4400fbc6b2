#include "base/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace wendal {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII other than the quote, the backslash and
// the three HTML characters. Long lists are mostly such runs, and copying a run at once
// rather than byte by byte makes writing them several times faster.
constexpr auto plainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
}();

// The same test for sixteen bytes at once (GCC's vector extension, SSE2 on x86-64): a
// long list is mostly keys and names without a byte to escape, and checking them byte by
// byte took about a sixth of the time of writing one. As signed bytes, those from 0x80
// up are negative and so fall below 0x20 with the control characters.
using SixteenBytes = signed char __attribute__((vector_size(16)));

bool sixteenPlainBytes(const char* p) {
    SixteenBytes v;
    std::memcpy(&v, p, sizeof v);
    SixteenBytes escaped = (v < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    uint64_t halves[2];
    std::memcpy(halves, &escaped, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// Where the run of plain bytes that starts at i ends.
size_t plainRunEnd(std::string_view s, size_t i) {
    while (i + 16 <= s.size() && sixteenPlainBytes(s.data() + i)) i += 16;
    while (i < s.size() && plainBytes[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const size_t runStart = i;
        i = plainRunEnd(s, i);
        if (i > runStart) out.append(s.data() + runStart, i - runStart);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // "<", ">" and "&" are escaped so the text can sit inside HTML.
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out.push_back(hexDigits[c >> 4]);
                    out.push_back(hexDigits[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(s, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

void JsonWriter::beforeValue() {
    if (needComma_) out_.push_back(',');
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_.push_back('}');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(out_, name);
    out_.push_back(':');
    needComma_ = false;
    return *this;
}

std::string quotedKey(std::string_view name) {
    std::string text;
    appendJsonString(text, name);
    text.push_back(':');
    return text;
}

JsonWriter& JsonWriter::quotedKey(std::string_view text) {
    beforeValue();
    out_.append(text);
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::signedValue(int64_t n) {
    beforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::unsignedValue(uint64_t n) {
    beforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::finish() {
    out_.push_back('\n');
    return *this;
}

}  // namespace wendal
