#include "http/client.hpp"

#include <gtest/gtest.h>

namespace wendal::http {
namespace {

TEST(HttpClientText, FormEncodingBase64AndMethodNames) {
    EXPECT_EQ(formEncode("a b+c&d=e/é~._-"), "a+b%2Bc%26d%3De%2F%C3%A9~._-");
    EXPECT_EQ(formEncode("client:id"), "client%3Aid");
    // RFC 4648 test vectors.
    for (auto [in, out] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}})
        EXPECT_EQ(base64Encode(in), out) << in;
    EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
    EXPECT_EQ(capitalisedMethod("PUT"), "Put");
    EXPECT_EQ(capitalisedMethod("DELETE"), "Delete");
}

}  // namespace
}  // namespace wendal::http
