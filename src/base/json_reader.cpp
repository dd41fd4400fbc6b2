#include "base/json_reader.hpp"

#include <cctype>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace wendal {

void JsonSyntaxError::writeJson(JsonWriter& w) const {
    w.beginObject();
    // A body that simply ended is reported like any end of input, without an offset.
    if (!atEndOfInput()) w.key("Offset").value(offset);
    w.endObject();
}

void JsonTypeError::writeJson(JsonWriter& w) const {
    w.beginObject();
    w.key("Value").value(value);
    w.key("Type").beginObject().endObject();
    w.key("Offset").value(offset);
    w.key("Struct").value(structName);
    w.key("Field").value(field);
    w.endObject();
}

std::string JsonTypeError::message() const {
    if (structName.empty() && field.empty()) return "json: cannot unmarshal " + value + " into value of type " + type;
    return "json: cannot unmarshal " + value + " into struct field " + structName + "." + field + " of type " + type;
}

namespace json_detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte in an error message: printable ASCII as itself, others escaped, bytes from
// 0x80 up shown as the code point of the same value.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (c == '\\') return "'\\\\'";
    static constexpr char hex[] = "0123456789abcdef";
    std::string inner;
    switch (c) {
    case '\a': inner = "\\a"; break;
    case '\b': inner = "\\b"; break;
    case '\f': inner = "\\f"; break;
    case '\n': inner = "\\n"; break;
    case '\r': inner = "\\r"; break;
    case '\t': inner = "\\t"; break;
    case '\v': inner = "\\v"; break;
    default:
        if (c < 0x20 || c == 0x7F) {
            inner = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
        } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {  // not printable
            inner = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        } else if (c >= 0x80) {
            inner = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            inner = std::string(1, static_cast<char>(c));
        }
    }
    return "'" + inner + "'";
}

// Finds where the first JSON value of a body ends, or the first syntax error in it.
// Errors carry the messages and offsets that clients of the API already know.
class FirstValueScanner {
public:
    explicit FirstValueScanner(std::string_view s) : s_(s) {}

    std::variant<size_t, JsonSyntaxError> run() {
        if (scanValue()) return i_;
        return *error_;
    }

private:
    static constexpr size_t maxDepth = 10000;

    bool scanValue() {
        std::vector<char> open;  // '{' or '[' per enclosing container
        for (;;) {
            // A value starts here.
            skipSpace();
            if (atEnd()) return fail("");
            const char c = peek();
            if (c == '{' || c == '[') {
                if (open.size() == maxDepth) return fail("exceeded max depth");
                open.push_back(c);
                ++i_;
                skipSpace();
                const char close = c == '{' ? '}' : ']';
                if (!atEnd() && peek() == close) {
                    ++i_;
                    open.pop_back();
                } else {
                    if (c == '{' && !scanKey()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!scanString()) return false;
            } else if (c == '-' || isDigit(c)) {
                if (!scanNumber()) return false;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!scanLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
            } else {
                return fail("looking for beginning of value");
            }

            // A value ended: close containers until one expects another element.
            for (;;) {
                if (open.empty()) return true;
                skipSpace();
                const bool inObject = open.back() == '{';
                if (!atEnd() && peek() == ',') {
                    ++i_;
                    if (inObject && !scanKey()) return false;
                    break;
                }
                if (!atEnd() && peek() == (inObject ? '}' : ']')) {
                    ++i_;
                    open.pop_back();
                    continue;
                }
                return fail(inObject ? "after object key:value pair" : "after array element");
            }
        }
    }

    // An object key and its colon.
    bool scanKey() {
        skipSpace();
        if (atEnd() || peek() != '"') return fail("looking for beginning of object key string");
        if (!scanString()) return false;
        skipSpace();
        if (atEnd() || peek() != ':') return fail("after object key");
        ++i_;
        return true;
    }

    bool scanString() {
        ++i_;  // opening quote
        for (;;) {
            if (atEnd()) return fail("");
            const char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("in string literal");
            ++i_;
            if (c != '\\') continue;
            if (atEnd()) return fail("");
            const char e = peek();
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                ++i_;
                continue;
            }
            if (e != 'u') return fail("in string escape code");
            ++i_;
            for (int k = 0; k < 4; ++k) {
                if (atEnd()) return fail("");
                if (!std::isxdigit(static_cast<unsigned char>(peek()))) return fail("in \\u hexadecimal character escape");
                ++i_;
            }
        }
    }

    bool scanNumber() {
        if (peek() == '-') {
            ++i_;
            if (atEnd() || !isDigit(peek())) return fail("in numeric literal");
        }
        if (peek() == '0') {
            ++i_;
        } else {
            skipDigits();
        }
        if (!atEnd() && peek() == '.') {
            ++i_;
            if (atEnd() || !isDigit(peek())) return fail("after decimal point in numeric literal");
            skipDigits();
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
            if (atEnd() || !isDigit(peek())) return fail("in exponent of numeric literal");
            skipDigits();
        }
        return true;
    }

    bool scanLiteral(std::string_view word) {
        for (char expected : word) {
            if (atEnd()) return fail("");
            if (peek() != expected) {
                return fail("in literal " + std::string(word) + " (expecting '" + std::string(1, expected) + "')");
            }
            ++i_;
        }
        return true;
    }

    bool atEnd() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
    }
    void skipDigits() {
        while (!atEnd() && isDigit(peek())) ++i_;
    }

    // Records the error at the current byte; the context is unused at the end of input.
    bool fail(const std::string& context) {
        if (atEnd()) {
            error_.emplace(std::string(kJsonEndOfInput), static_cast<int64_t>(s_.size()));
        } else {
            error_.emplace("invalid character " + quoteChar(static_cast<unsigned char>(peek())) + " " + context,
                           static_cast<int64_t>(i_ + 1));
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
    std::optional<JsonSyntaxError> error_;
};

// Walks the body for the parser and remembers how far it has read, which is where the
// value just reported ends (for a number the parser has also read the byte after it).
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, const char** readUpTo) : p_(p), readUpTo_(readUpTo) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        *readUpTo_ = ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_;
    const char** readUpTo_;
};

const char* typeName(const FieldSlot& f) {
    struct Names {
        const char* operator()(int64_t*) const { return "int64"; }
        const char* operator()(uint16_t*) const { return "uint16"; }
        const char* operator()(bool*) const { return "bool"; }
        const char* operator()(std::string*) const { return "string"; }
        const char* operator()(std::vector<std::string>*) const { return "[]string"; }
    };
    return std::visit(Names{}, f.member);
}

// Case-insensitive form of a key. Member keys are ASCII, and the only non-ASCII
// characters that fold to ASCII letters are the Kelvin sign and the long s.
std::string foldKey(std::string_view key) {
    std::string folded;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            folded.push_back('k');
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
            folded.push_back('s');
            i += 1;
        } else {
            folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return folded;
}

template <class Int>
std::optional<Int> parseInteger(std::string_view literal) {
    Int n{};
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
    return n;
}

// SAX handler that stores the values of one JSON object into the record's members.
// Depth 0 is the top level, depth 1 the record's members, depth 2 the elements of a
// list member; everything deeper, or under an unknown key, is skipped.
class RecordReader {
public:
    RecordReader(std::string_view value, const char* const& readUpTo, std::string_view recordName,
                 std::span<const FieldSlot> fields)
        : value_(value), readUpTo_(readUpTo), recordName_(recordName), fields_(fields) {}

    std::optional<JsonTypeError> typeError;
    std::optional<JsonSyntaxError> syntaxError;

    bool null() {
        switch (place()) {
        case Place::Member:
            if (auto* list = std::get_if<std::vector<std::string>*>(&member_->member)) (*list)->clear();
            break;
        case Place::Element: list_->emplace_back(); break;
        default: break;
        }
        return true;
    }

    bool boolean(bool b) {
        if (place() == Place::Member) {
            if (auto* p = std::get_if<bool*>(&member_->member)) {
                **p = b;
                return true;
            }
        }
        mismatch("bool", readOffset());
        return true;
    }

    bool string(std::string& s) {
        // Every member ends up in PostgreSQL text, which cannot hold NUL; refusing it here
        // keeps a stored value from ever being cut short at it.
        const Place where = place();
        if ((where == Place::Member || where == Place::Element) && s.find('\0') != std::string::npos) {
            syntaxError.emplace("invalid escape \\u0000 in string literal: text cannot hold a NUL character",
                                readOffset());
            return false;
        }
        switch (where) {
        case Place::Member:
            if (auto* p = std::get_if<std::string*>(&member_->member)) {
                **p = std::move(s);
                return true;
            }
            break;
        case Place::Element: list_->push_back(std::move(s)); return true;
        default: break;
        }
        mismatch("string", readOffset());
        return true;
    }

    // The parser's own conversion is not used: which numbers an integer member accepts
    // is decided on the literal text.
    bool number_integer(int64_t) { return number(); }
    bool number_unsigned(uint64_t) { return number(); }
    bool number_float(double, const std::string&) { return number(); }

    bool binary(nlohmann::json::binary_t&) { return true; }  // not produced for JSON text

    bool start_object(std::size_t) {
        if (place() == Place::Top) {
            inRecord_ = true;
        } else {
            mismatch("object", readOffset());
        }
        ++depth_;
        return true;
    }

    bool end_object() {
        --depth_;
        return true;
    }

    bool key(std::string& k) {
        if (depth_ == 1 && inRecord_) member_ = findMember(k);
        return true;
    }

    bool start_array(std::size_t) {
        std::vector<std::string>* const* list = nullptr;
        if (place() == Place::Member) list = std::get_if<std::vector<std::string>*>(&member_->member);
        if (list) {
            list_ = *list;
            list_->clear();
        } else {
            mismatch("array", readOffset());
        }
        ++depth_;
        return true;
    }

    bool end_array() {
        if (--depth_ == 1) list_ = nullptr;
        return true;
    }

    // Only reached for what the scanner lets through but the parser refuses: invalid
    // UTF-8 and unpaired surrogate escapes inside strings.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
        const bool surrogate = std::string_view(ex.what()).find("surrogate") != std::string_view::npos;
        syntaxError.emplace(surrogate ? "invalid surrogate escape in string literal" : "invalid UTF-8 in string literal",
                            static_cast<int64_t>(position));
        return false;
    }

private:
    enum class Place { Top, Member, Element, Skipped };

    // Where the value being reported goes.
    Place place() const {
        if (depth_ == 0) return Place::Top;
        if (depth_ == 1 && inRecord_) return member_ ? Place::Member : Place::Skipped;
        if (depth_ == 2 && list_) return Place::Element;
        return Place::Skipped;
    }

    bool number() {
        const auto [literal, end] = numberLiteral();
        if (place() == Place::Member) {
            if (auto* p = std::get_if<int64_t*>(&member_->member)) {
                auto n = parseInteger<int64_t>(literal);
                if (n) **p = *n;
                else mismatch("number " + std::string(literal), end);
                return true;
            }
            if (auto* p = std::get_if<uint16_t*>(&member_->member)) {
                auto n = parseInteger<uint64_t>(literal);
                if (n && *n <= UINT16_MAX) **p = static_cast<uint16_t>(*n);
                else mismatch("number " + std::string(literal), end);
                return true;
            }
        }
        mismatch("number", end);
        return true;
    }

    // The number just reported and the offset just past it. The parser has read one byte
    // past it unless it ended the value; a number always ends in a digit.
    std::pair<std::string_view, int64_t> numberLiteral() const {
        size_t end = readOffset();
        if (end > 0 && !isDigit(value_[end - 1])) --end;
        size_t start = end;
        while (start > 0 && std::string_view("0123456789+-.eE").find(value_[start - 1]) != std::string_view::npos) --start;
        return {value_.substr(start, end - start), static_cast<int64_t>(end)};
    }

    int64_t readOffset() const { return readUpTo_ - value_.data(); }

    // Only the first mismatch is reported; the read goes on to fill the other members.
    void mismatch(std::string found, int64_t offset) {
        const Place where = place();
        if (where == Place::Skipped) return;
        // Like a fitting one, an element that does not fit takes its place in the list.
        if (where == Place::Element) list_->emplace_back();
        if (typeError) return;
        if (where == Place::Top) {
            typeError.emplace(std::move(found), std::string(recordName_), offset, "", "");
        } else {
            typeError.emplace(std::move(found), where == Place::Element ? "string" : typeName(*member_), offset,
                              std::string(recordName_), std::string(member_->jsonKey));
        }
    }

    const FieldSlot* findMember(const std::string& key) const {
        for (const auto& f : fields_) {
            if (f.jsonKey == key) return &f;
        }
        const std::string folded = foldKey(key);
        for (const auto& f : fields_) {
            if (foldKey(f.jsonKey) == folded) return &f;
        }
        return nullptr;
    }

    std::string_view value_;
    const char* const& readUpTo_;
    std::string_view recordName_;
    std::span<const FieldSlot> fields_;
    int depth_ = 0;
    bool inRecord_ = false;                    // the top-level value is an object
    const FieldSlot* member_ = nullptr;        // the member named by the last key
    std::vector<std::string>* list_ = nullptr;  // the list member being filled
};

Error syntaxFailure(const JsonSyntaxError& e) { return Error(e.msg, std::make_shared<JsonSyntaxError>(e)); }

}  // namespace

Status readObject(std::string_view body, std::string_view recordName, std::span<const FieldSlot> fields) {
    // The scanner delimits the first value, so what follows it never reaches the parser.
    auto scanned = FirstValueScanner(body).run();
    if (auto* e = std::get_if<JsonSyntaxError>(&scanned)) return syntaxFailure(*e);
    const std::string_view value = body.substr(0, std::get<size_t>(scanned));

    const char* readUpTo = value.data();
    RecordReader reader(value, readUpTo, recordName, fields);
    nlohmann::json::sax_parse(CountingIterator(value.data(), &readUpTo),
                              CountingIterator(value.data() + value.size(), &readUpTo), &reader);
    if (reader.syntaxError) return syntaxFailure(*reader.syntaxError);
    if (reader.typeError) {
        return Error(reader.typeError->message(), std::make_shared<JsonTypeError>(*reader.typeError));
    }
    return Status::success();
}

}  // namespace json_detail

}  // namespace wendal
