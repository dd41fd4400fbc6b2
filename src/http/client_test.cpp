/*
 * Checks escaping and method naming on fixed strings, without a network; "é" shows that each UTF-8
 * byte is escaped separately.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

namespace wendal::http {
namespace {

TEST(HttpClientText, FormEncodingAndMethodNames) {
    EXPECT_EQ(formEncode("a b+c&d=e/é~._-"), "a+b%2Bc%26d%3De%2F%C3%A9~._-");
    EXPECT_EQ(formEncode("client:id"), "client%3Aid");
    EXPECT_EQ(capitalisedMethod("PUT"), "Put");
    EXPECT_EQ(capitalisedMethod("DELETE"), "Delete");
}

}  // namespace
}  // namespace wendal::http
