/*
 * Checks the encoder against fixed texts, then the decoder against the encoder's output,
 * hand-written good and bad texts, and one 32-byte key. The decoder cases pair a text with a
 * wanted size, because the size of the output span decides which length and padding are accepted.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace wendal {
namespace {

TEST(Base64, Encode) {
    // RFC 4648 test vectors.
    for (auto [in, out] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}})
        EXPECT_EQ(base64Encode(in), out) << in;
    // Bytes above 0x7F must not be sign-extended: 0xFFFE00 splits into 63, 63 and 56, which is
    // "//4" and one "=".
    EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
}

TEST(Base64, DecodeRoundTripsEveryLength) {
    // Covers the empty input and all three remainders modulo 3, so each padding form occurs
    // repeatedly.
    for (size_t size = 0; size <= 33; ++size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xF7 * (i + 1));
        const std::string text = base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
        std::vector<uint8_t> back(size, 0);
        ASSERT_TRUE(base64Decode(text, back)) << text;
        EXPECT_EQ(back, bytes) << text;
    }
}

TEST(Base64, DecodeRefusesWhatIsNotTheExactPaddedForm) {
    struct Case {
        const char* text;
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {"Zm9vYg==", 4, true},
        {"//4=", 2, true},
        {"//7=", 2, true},       // leftover bits set: ignored, as Go's decoder does
        {"Zm9vYg", 4, false},    // padding left out
        {"Zm9vYg=", 4, false},   // padding cut short
        {"Zm9vYg==", 5, false},  // another length than wanted
        {"Zm9vYmE=", 4, false},
        {"Zm9v", 2, false},
        {"Zm=vYg==", 4, false},  // "=" before the end
        {"Zm9vY===", 4, false},
        {"Zm9v_g==", 4, false},  // URL-safe alphabet
        {"Zm9v-g==", 4, false},
        {"Zm9 Yg==", 4, false},  // blank
        {"Zm9\nYg==", 4, false}, // line break
        {"", 0, true},
        {"====", 0, false},
    };
    for (const Case& c : cases) {
        // Larger than any size in the table; the span below narrows it to the wanted size.
        std::array<uint8_t, 8> buffer{};
        EXPECT_EQ(base64Decode(c.text, std::span<uint8_t>(buffer.data(), c.size)), c.ok) << c.text << " " << c.size;
    }
}

TEST(Base64, DecodeWireGuardKey) {
    // 32 bytes: 43 characters and one "=".
    std::array<uint8_t, 32> key{};
    ASSERT_TRUE(base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", key));
    EXPECT_EQ(key[0], 0xC8);
    EXPECT_EQ(key[31], 0x69);
    // The length is still 44, but 32 bytes allow just one "=", so the other is looked up as a
    // character and refused.
    EXPECT_FALSE(base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBm==", key));
    EXPECT_FALSE(base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", key));
}

}  // namespace
}  // namespace wendal
