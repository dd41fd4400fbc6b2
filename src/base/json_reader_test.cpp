/*
 * Feeds small JSON bodies to readJson and checks what lands in the record or which error comes
 * back. WendalServer is the target for integer ranges, text and partial updates, and the local
 * Tagged for lists, flags and keys that differ only in case. Accepted bodies are compared by
 * member values, refused ones by the JsonTypeError or JsonSyntaxError inside the error, down to
 * the byte offset. The table loops make a new record for each body, so rows do not affect one
 * another.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "database/records.hpp"

namespace wendal {
namespace {

// Two members whose keys differ only in case, and a list member.
struct Tagged {
    // Must stay ahead of IP: a key such as Ip equals neither name exactly and is expected to land
    // in the first of the two.
    std::string ip;
    std::string IP;
    // The non-empty default tells apart two outcomes that would otherwise look alike: a missing
    // key keeps old, while null or [] leaves the list empty.
    std::vector<std::string> tags{"old"};
    bool on = false;

    static constexpr std::string_view recordName = "Tagged";
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"ip"}, r.ip);
        visit(JsonKey{"IP"}, r.IP);
        visit(JsonKey{"tags"}, r.tags);
        visit(JsonKey{"on"}, r.on);
    }
};

// Presets mtu and name, so a caller that gets 1500 or "before" back knows the body did not set
// that member. A failed read is recorded with EXPECT_TRUE, as ASSERT_TRUE needs a function
// returning void, and the record is returned even then.
WendalServer readServer(std::string_view body) {
    WendalServer s;
    s.mtu = 1500;
    s.name = "before";
    const Status st = readJson(body, s);
    EXPECT_TRUE(st.ok()) << body << ": " << st.error().message;
    return s;
}

TEST(JsonReader, FillsMembers) {
    const WendalServer full = readServer(
        R"({"id":3,"endpoint":"e","mtu":-1420,"persistentKeepalive":25,"wireguardInterface":"wg0",)"
        R"("listenPort":65535,"address":"a","publicKey":"pub","privateKey":"priv","name":"n\u00e9"})");
    EXPECT_EQ(full, (WendalServer{3, "e", -1420, 25, "wg0", 65535, "a", "pub", "priv", "n\u00e9"}));

    Client c;
    ASSERT_TRUE(readJson(R"({"enabled":true,"wendalServerId":9})", c).ok());
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.wendalServerId, 9);
}

TEST(JsonReader, MatchesKeysAndLeavesTheRest) {
    struct Case {
        std::string body;
        int64_t mtu;
        std::string name;
    };
    // Where 1500 or "before" is expected, readServer's preset must have survived. The three mtu
    // keys all name one member, so the last value, 3, remains. The final row shows that folding is
    // for keys alone: a Kelvin sign in a value is kept.
    const Case cases[] = {
        {R"({"MTU":1})", 1, "before"},                         // any letter case
        {R"({"\u006dtu":2})", 2, "before"},                     // escapes in keys
        {R"({"mtu":1,"Mtu":2,"mtu":3})", 3, "before"},          // later key wins
        {R"({"mtu":null,"name":null})", 1500, "before"},        // null leaves the member
        {R"({"other":{"mtu":5,"x":[1,{"name":"n"}]},"more":[]})", 1500, "before"},  // unknown keys
        {"null", 1500, "before"},                               // top-level null
        {R"({"mtu":-0} trailing garbage {)", 0, "before"},      // only the first value counts
        {R"({"name":"x"}})", 1500, "x"},
        {R"({"NAME":"\u212a"})", 1500, "\u212a"},
    };
    for (const auto& c : cases) {
        const WendalServer s = readServer(c.body);
        EXPECT_EQ(s.mtu, c.mtu) << c.body;
        EXPECT_EQ(s.name, c.name) << c.body;
    }
    // The Kelvin sign and the long s fold to k and s.
    EXPECT_EQ(readServer("{\"persistent\xE2\x84\xAA" "eepalive\":4}").persistentKeepalive, 4);
    // The long s takes two bytes, so this key has eight bytes against the seven of address;
    // differing lengths do not rule out a match.
    EXPECT_EQ(readServer("{\"addre\xC5\xBF" "s\":\"x\"}").address, "x");
}

TEST(JsonReader, ExactKeyBeatsCaseInsensitiveMatch) {
    Tagged t;
    // By folding alone both keys would go to ip. If Ip went to IP instead, the later value would
    // replace "exact" there.
    ASSERT_TRUE(readJson(R"({"IP":"exact","Ip":"folded"})", t).ok());
    EXPECT_EQ(t.IP, "exact");
    EXPECT_EQ(t.ip, "folded");  // folded keys go to the first member in record order
}

TEST(JsonReader, Lists) {
    struct Case {
        std::string body;
        std::vector<std::string> tags;
    };
    // A null element has no earlier text to keep and becomes an empty string. A list named twice
    // is replaced, not extended: a and b are gone once TAGS brings c.
    const Case cases[] = {
        {R"({})", {"old"}},
        {R"({"tags":null})", {}},
        {R"({"tags":[]})", {}},
        {R"({"tags":["a",null,"b"]})", {"a", "", "b"}},
        {R"({"tags":["a","b"],"TAGS":["c"]})", {"c"}},
    };
    for (const auto& c : cases) {
        Tagged t;
        ASSERT_TRUE(readJson(c.body, t).ok()) << c.body;
        EXPECT_EQ(t.tags, c.tags) << c.body;
    }
}

struct TypeCase {
    std::string body;
    std::string value;
    std::string type;
    std::string field;
    int64_t offset;
};

TEST(JsonReader, RefusesValuesThatDoNotFit) {
    // Two rows miss their limit by one: 9223372036854775808 is 2^63 and 65536 is 2^16. Notation
    // counts too: 1e2 is refused although it equals 100, and -0 is refused for a uint16 while an
    // int64 takes it as 0. In the first row seven bytes precede the value and six belong to it,
    // hence offset 13.
    const TypeCase cases[] = {
        {R"({"mtu":"1500"})", "string", "int64", "mtu", 13},
        {R"({"mtu":1.5})", "number 1.5", "int64", "mtu", 10},
        {R"({"mtu":1e2 })", "number 1e2", "int64", "mtu", 10},
        {R"({"mtu":9223372036854775808})", "number 9223372036854775808", "int64", "mtu", 26},
        {R"({"listenPort":65536})", "number 65536", "uint16", "listenPort", 19},
        {R"({"listenPort":-1})", "number -1", "uint16", "listenPort", 16},
        {R"({"listenPort":-0})", "number -0", "uint16", "listenPort", 16},
        {R"({"name":5})", "number", "string", "name", 9},
        {R"({"name":false})", "bool", "string", "name", 13},
        {R"({"mtu":[1]})", "array", "int64", "mtu", 8},
        {R"({"mtu":{"a":1}})", "object", "int64", "mtu", 8},
        {R"({"mtu":"x","name":1})", "string", "int64", "mtu", 10},  // the first one is reported
    };
    for (const auto& c : cases) {
        WendalServer s;
        const Status st = readJson(c.body, s);
        ASSERT_FALSE(st.ok()) << c.body;
        const auto* e = st.error().as<JsonTypeError>();
        ASSERT_NE(e, nullptr) << c.body;
        EXPECT_EQ(e->value, c.value) << c.body;
        EXPECT_EQ(e->type, c.type) << c.body;
        EXPECT_EQ(e->structName, "WendalServer") << c.body;
        EXPECT_EQ(e->field, c.field) << c.body;
        EXPECT_EQ(e->offset, c.offset) << c.body;
        EXPECT_EQ(st.error().message, "json: cannot unmarshal " + c.value + " into struct field WendalServer." +
                                          c.field + " of type " + c.type);
    }
}

TEST(JsonReader, RefusesOtherTypesForBoolsListsAndRecords) {
    // A list can fail at two levels: a string in its place is reported against []string, a bad
    // element against string, with tags as the field both times. Unlike with integer members, the
    // digits of a refused number are not part of value here.
    const TypeCase cases[] = {
        {R"({"on":"yes"})", "string", "bool", "on", 11},
        {R"({"on":1})", "number", "bool", "on", 7},
        {R"({"tags":"a"})", "string", "[]string", "tags", 11},
        {R"({"tags":["a",2]})", "number", "string", "tags", 14},
        {R"({"tags":[["a"]]})", "array", "string", "tags", 10},
        {"[]", "array", "Tagged", "", 1},
        {R"("x")", "string", "Tagged", "", 3},
        {"12 ", "number", "Tagged", "", 2},
    };
    for (const auto& c : cases) {
        Tagged t;
        const Status st = readJson(c.body, t);
        ASSERT_FALSE(st.ok()) << c.body;
        const auto* e = st.error().as<JsonTypeError>();
        ASSERT_NE(e, nullptr) << c.body;
        EXPECT_EQ(e->value, c.value) << c.body;
        EXPECT_EQ(e->type, c.type) << c.body;
        EXPECT_EQ(e->field, c.field) << c.body;
        EXPECT_EQ(e->offset, c.offset) << c.body;
    }
    Tagged t;
    EXPECT_EQ(readJson("true", t).error().message, "json: cannot unmarshal bool into value of type Tagged");
}

TEST(JsonReader, RefusesMalformedBodies) {
    struct Case {
        std::string body;
        std::string msg;
        int64_t offset;
    };
    // At the end of input the offset equals the body length. Malformed text wins over a type
    // mismatch: [1 2] could not fill Tagged anyway, yet the syntax error is what comes back.
    // Tagged has no mtu or name, so those rows show that values of unknown keys are checked too.
    // The depth limit lies between the bracket rows: 10000 may be open, one more fails. The NUL
    // and surrogate rows expect the offset past the closing quote, not at the escape.
    const Case cases[] = {
        {"", "unexpected end of JSON input", 0},
        {" \n", "unexpected end of JSON input", 2},
        {R"({"mtu":1)", "unexpected end of JSON input", 8},
        {R"({"mtu":"x)", "unexpected end of JSON input", 9},
        {"x", "invalid character 'x' looking for beginning of value", 1},
        {"'a'", "invalid character '\\'' looking for beginning of value", 1},
        {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 1},
        {R"({"mtu":})", "invalid character '}' looking for beginning of value", 8},
        {R"({"mtu" 1})", "invalid character '1' after object key", 8},
        {R"({"mtu":1 "a":2})", "invalid character '\"' after object key:value pair", 10},
        {R"({"mtu":1,})", "invalid character '}' looking for beginning of object key string", 10},
        {R"({1:2})", "invalid character '1' looking for beginning of object key string", 2},
        {R"([1 2])", "invalid character '2' after array element", 4},
        {R"([01])", "invalid character '1' after array element", 3},
        {R"({"on":tru})", "invalid character '}' in literal true (expecting 'e')", 10},
        {R"({"on":nil})", "invalid character 'i' in literal null (expecting 'u')", 8},
        {R"({"mtu":-})", "invalid character '}' in numeric literal", 9},
        {R"({"mtu":1.})", "invalid character '}' after decimal point in numeric literal", 10},
        {R"({"mtu":1e+})", "invalid character '}' in exponent of numeric literal", 11},
        {R"({"name":"\x"})", "invalid character 'x' in string escape code", 11},
        {R"({"name":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape", 14},
        {"{\"name\":\"a\x01\"}", "invalid character '\\x01' in string literal", 11},
        {R"({"mtu":"x",})", "invalid character '}' looking for beginning of object key string", 12},  // beats the type error
        {std::string(10001, '['), "invalid character '[' exceeded max depth", 10001},
        {std::string(10000, '['), "unexpected end of JSON input", 10000},
        // Refused by the parser rather than the scanner.
        {R"({"ip":"nul\u0000x"})", "invalid escape \\u0000 in string literal: text cannot hold a NUL character", 18},
        {R"({"tags":["a","\u0000"]})", "invalid escape \\u0000 in string literal: text cannot hold a NUL character", 21},
        {"{\"name\":\"\xff\"}", "invalid UTF-8 in string literal", 10},
        {R"({"name":"\ud800"})", "invalid surrogate escape in string literal", 16},
    };
    for (const auto& c : cases) {
        Tagged t;
        const Status st = readJson(c.body, t);
        ASSERT_FALSE(st.ok()) << c.body;
        const auto* e = st.error().as<JsonSyntaxError>();
        ASSERT_NE(e, nullptr) << c.body << ": " << st.error().message;
        EXPECT_EQ(e->msg, c.msg) << c.body.substr(0, 40);
        EXPECT_EQ(st.error().message, c.msg);
        EXPECT_EQ(e->offset, c.offset) << c.body.substr(0, 40);
    }
}

}  // namespace
}  // namespace wendal
