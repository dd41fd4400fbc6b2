/*
 * Checks key and network conversion in both directions, mostly with tables of cases. Accepted
 * networks are compared through their formatted form, which covers masking and formatting
 * together. Rejected input must give no key, or an error that repeats the text exactly.
 */
#include "wireguard/keys.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace wendal::wireguard {
namespace {

Key sequentialKey() {
    Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    return key;
}

TEST(KeyTest, EncodesAndDecodesStandardBase64) {
    EXPECT_EQ(encodeKey(sequentialKey()), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(decodeKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="), sequentialKey());

    // An all-ones key brings in '/', a character the sequential key's text does not contain.
    Key ones;
    ones.fill(0xFF);
    for (const Key& key : {Key{}, ones, sequentialKey()}) EXPECT_EQ(decodeKey(encodeKey(key)), key);
}

TEST(KeyTest, RejectsTextThatIsNotA32ByteKey) {
    // The newline case drops the first character, so its text is still 44 long and has to fail on
    // the newline itself, not on its length.
    const std::string valid = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no padding", valid.substr(0, 43)},
        {"padding replaced", valid.substr(0, 43) + "A"},
        {"one character more", valid + "="},
        {"31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="},
        {"URL-safe alphabet", "-_ECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {"blank inside", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd h8="},
        {"trailing newline", valid.substr(1) + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeKey(c.text), std::nullopt) << c.why;
}

TEST(NetworkTest, ParsesAndMasksToThePrefix) {
    // The /17 cases end the prefix inside a byte: of 255 only the top bit stays, which gives 128.
    const struct {
        const char* text;
        int family;
        const char* formatted;
    } cases[] = {
        {"10.8.0.5/24", AF_INET, "10.8.0.0/24"},
        {"10.8.0.2/32", AF_INET, "10.8.0.2/32"},
        {"10.8.255.255/17", AF_INET, "10.8.128.0/17"},
        {"10.1.2.3/0", AF_INET, "0.0.0.0/0"},
        {"10.8.0.5/024", AF_INET, "10.8.0.0/24"},  // Go reads leading zeros in the prefix
        {"fd00::2/128", AF_INET6, "fd00::2/128"},
        {"fd00::1234:5678/64", AF_INET6, "fd00::/64"},
        {"fd00:ffff::/17", AF_INET6, "fd00:8000::/17"},
        {"::ffff:10.0.0.1/128", AF_INET6, "::ffff:10.0.0.1/128"},
    };
    for (const auto& c : cases) {
        auto network = parseNetwork(c.text);
        // ASSERT, because the lines below dereference the result, which holds a network only on
        // success.
        ASSERT_TRUE(network.ok()) << c.text << ": " << network.error().message;
        EXPECT_EQ(network->family, c.family) << c.text;
        EXPECT_EQ(formatNetwork(*network), c.formatted) << c.text;
    }
}

TEST(NetworkTest, RejectsWithGoStyleMessage) {
    // The last text would overflow an unsigned if the range were checked only after all digits.
    for (const char* text : {"", "10.8.0.5", "10.8.0.5/", "10.8.0.5/33", "fd00::/129", "10.8.0/24", "010.8.0.5/24",
                             "10.8.0.5/+4", "10.8.0.5/-1", "10.8.0.5/24 ", " 10.8.0.5/24", "fe80::1%eth0/64",
                             "10.8.0.5/24/8", "hello/8", "10.8.0.5/99999999999999999999"}) {
        auto network = parseNetwork(text);
        ASSERT_FALSE(network.ok()) << text;
        EXPECT_EQ(network.error().message, std::string("invalid CIDR address: ") + text);
    }
}

// Both /24 texts mask to 10.8.0.0. With /25 the address bytes are still the same, so the prefix
// length alone makes the difference.
TEST(NetworkTest, ComparesByValue) {
    EXPECT_EQ(parseNetwork("10.8.0.5/24").value(), parseNetwork("10.8.0.77/24").value());
    EXPECT_NE(parseNetwork("10.8.0.5/24").value(), parseNetwork("10.8.0.5/25").value());
}

}  // namespace
}  // namespace wendal::wireguard
