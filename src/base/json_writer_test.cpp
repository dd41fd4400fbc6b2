/*
 * Checks the exact bytes the JSON writer produces, from single escaped strings through hand-driven
 * JsonWriter calls to whole records and lists passed to toJson. Expected texts are spelled out in
 * full, so a change in key order, comma placement, escaping or the closing line feed fails a test.
 * The record tests also run the cached keys of quotedKeys, which must stay in step with
 * forEachField.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "database/records.hpp"

namespace wendal {
namespace {

struct Escape {
    std::string in;
    std::string out;
};

TEST(JsonWriter, EscapesStrings) {
    // The control character row passes its length, 4, because the leading NUL would otherwise end
    // the string at once. In the last row the two bytes of é fall on either side of the
    // sixteen-byte mark; the scan stops before it, and after \xff a new block starts at byte 18.
    const Escape cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"é€😀\uFFFD", "\"é€😀\uFFFD\""},  // valid UTF-8, U+FFFD itself included, stays
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},                     // truncated: one per byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                     // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},           // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80\xe2\x80\xa8", R"("\ufffd\u2028")"},
        // Sixteen bytes are checked at once: what needs escaping in any place of a block,
        // and in the bytes after the last whole block.
        {"0123456789abcdef0123456789abcdef", R"("0123456789abcdef0123456789abcdef")"},
        {"<123456789abcdef0123456789abcde>", R"("\u003c123456789abcdef0123456789abcde\u003e")"},
        {"0123456789abcdef\x1f", R"("0123456789abcdef\u001f")"},
        {"0123456789abcdef0123456789abcd\x7f\"", "\"0123456789abcdef0123456789abcd\x7f\\\"\""},
        {"0123456789abcdeé\xff" "0123456789abcdef&", "\"0123456789abcdeé\\ufffd0123456789abcdef\\u0026\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonWriter, StreamsScalarsAndContainers) {
    JsonWriter w;
    // The text value relies on the const char* overload: without it the pointer would convert to
    // bool and print true.
    w.beginObject()
        .key("min").value(std::numeric_limits<int64_t>::min())
        .key("max").value(std::numeric_limits<uint64_t>::max())
        .key("port").value(uint16_t{443})
        .key("list").beginArray().value(true).value(false).null().beginObject().endObject().endArray()
        .key("text").value("x")
        .key("empty").beginArray().endArray()
        .endObject()
        .finish();
    EXPECT_EQ(w.str(),
              R"({"min":-9223372036854775808,"max":18446744073709551615,"port":443,)"
              R"("list":[true,false,null,{}],"text":"x","empty":[]})"
              "\n");
}

TEST(JsonWriter, RecordsInFieldOrder) {
    WendalServer s{7, "vpn.example.com", 1420, 25, "wg0", 51820, "10.0.0.1/24", "pub", "priv", "a<b"};
    EXPECT_EQ(toJson(s),
              R"({"id":7,"endpoint":"vpn.example.com","mtu":1420,"persistentKeepalive":25,)"
              R"("wireguardInterface":"wg0","listenPort":51820,"address":"10.0.0.1/24",)"
              R"("publicKey":"pub","privateKey":"priv","name":"a\u003cb"})"
              "\n");

    Client c;
    c.enabled = true;
    // The second client is all defaults: zeros, empty strings and false are written out, never
    // omitted.
    EXPECT_EQ(toJson(std::vector<Client>{c, Client{}}),
              R"([{"id":0,"name":"","publicKey":"","privateKey":"","presharedKey":"","wendalServerId":0,)"
              R"("allocatedIp":"","allowedIp":"","enabled":true},)"
              R"({"id":0,"name":"","publicKey":"","privateKey":"","presharedKey":"","wendalServerId":0,)"
              R"("allocatedIp":"","allowedIp":"","enabled":false}])"
              "\n");
}

struct Listing {
    std::vector<std::string> names;
    // Self is const for the record handed to toJson, but not for the probe from which quotedKeys
    // collects the keys.
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"names"}, r.names);
    }
};

TEST(JsonWriter, ListsAreArraysEvenWhenEmpty) {
    EXPECT_EQ(toJson(std::vector<WendalServer>{}), "[]\n");
    EXPECT_EQ(toJson(Listing{}), "{\"names\":[]}\n");
    EXPECT_EQ(toJson(Listing{{"a", "b"}}), "{\"names\":[\"a\",\"b\"]}\n");
}

}  // namespace
}  // namespace wendal
