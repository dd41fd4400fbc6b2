// The test OpenID Connect provider does what the management service's tests rely on:
// discovery over HTTPS trusted through its CA, tokens from its token endpoint that
// introspection calls active, and revocation that makes them inactive.
#include "support/oidc_provider.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wendal {
namespace {

using nlohmann::json;

class OidcProviderTest : public test::OidcProviderSuite {
protected:
    // The introspection answer for a token, as the management service asks for it.
    static json introspect(const std::string& token, const std::string& secret) {
        auto answer = provider->postForm(provider->introspectionEndpoint(), "token=" + test::formEncode(token),
                                         provider->serverClientId(), secret);
        EXPECT_TRUE(answer) << answer.error().message;
        if (!answer) return {};
        json body = json::parse(answer->body, nullptr, false);
        body["status"] = answer->status;
        return body;
    }

};


TEST_F(OidcProviderTest, DiscoveryNamesTheIssuerExactlyAndTheEndpoints) {
    ASSERT_EQ(provider->domain().rfind("127.0.0.1:", 0), 0u) << provider->domain();
    auto answer = provider->get(provider->issuer() + "/.well-known/openid-configuration");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
    json doc = json::parse(answer->body);
    EXPECT_EQ(doc["issuer"], "https://" + provider->domain());
    EXPECT_EQ(doc["introspection_endpoint"], provider->introspectionEndpoint());
    EXPECT_EQ(doc["token_endpoint"], provider->issuer() + "/token");
    EXPECT_EQ(doc["code_challenge_methods_supported"], json::array({"S256"}));
}

TEST_F(OidcProviderTest, FreshTokenIsActiveAndRevokedTokenInactive) {
    auto token = provider->fetchAccessToken();
    ASSERT_TRUE(token) << token.error().message;

    json fresh = introspect(*token, provider->serverClientSecret());
    EXPECT_EQ(fresh["status"], 200);
    EXPECT_EQ(fresh["active"], true) << fresh.dump();

    Status revoked = provider->revoke(*token);
    ASSERT_TRUE(revoked) << revoked.error().message;
    json after = introspect(*token, provider->serverClientSecret());
    EXPECT_EQ(after["status"], 200);
    EXPECT_EQ(after, (json{{"active", false}, {"status", 200}}));

    json unknown = introspect("not-a-token-of-this-provider", provider->serverClientSecret());
    EXPECT_EQ(unknown["active"], false);
}

TEST_F(OidcProviderTest, WrongClientSecretGetsAnOAuthErrorObject) {
    auto token = provider->fetchAccessToken();
    ASSERT_TRUE(token) << token.error().message;
    json answer = introspect(*token, provider->serverClientSecret() + "x");
    EXPECT_EQ(answer["status"], 401);
    EXPECT_EQ(answer["error"], "invalid_client") << answer.dump();
}

}  // namespace
}  // namespace wendal
