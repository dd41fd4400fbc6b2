// The token verifier and the authorization layer against the real OpenID Connect
// provider (npm oidc-provider over HTTPS, its CA trusted as SSL_CERT_FILE would).
#include "api/ui/authorization.hpp"

#include <gtest/gtest.h>

#include "support/oidc_provider.hpp"
#include "support/test_client.hpp"

namespace wendal::apiui {
namespace {

using http::testing::header;
using http::testing::TestClient;

// Puts a TokenVerifier, set up from the running provider, behind a small HTTP server, so that each
// request with a bearer token is judged by the provider's own introspection answer. The tests vary
// one thing at a time: the domain, the token or the client secret.
class RealProviderTest : public test::OidcProviderSuite {
protected:
    // A non-empty suffix spoils the secret and leaves everything else valid, so a refusal can only
    // come from the client's credentials.
    static ProviderSettings settings(const std::string& secretSuffix = "") {
        return {provider->domain(), provider->serverClientId(), provider->serverClientSecret() + secretSuffix,
                ProviderSettings::kDefaultIntrospectionConnections, {.caFile = provider->caFile()}};
    }

    // The API prefix with the two layers in front of a handler that echoes the subject.
    static TestClient api(const ProviderSettings& s) {
        auto verifier = TokenVerifier::discover(s);
        // EXPECT, because gtest's ASSERT macros return without a value and so can't be used in a
        // function that returns a TestClient.
        EXPECT_TRUE(verifier.ok()) << verifier.error().message;
        auto router = std::make_shared<http::Router>();
        http::Router& sub = router->subrouter("/api/management/server");
        // Authorization comes first, so a refusal never gets the JSON content type; the tests
        // expect text/plain on a 401.
        sub.use(authorizationLayer(*verifier));
        sub.use(contentTypeJson);
        sub.handle("GET", "", [](const http::Request&, const http::PathParams& p) {
            http::Response r{http::StatusCode::ok, 11};
            // The client id comes from the introspection result, so a non-empty body shows that
            // the layer handed that result on to the handler.
            r.body() = authorizationOf(p)->introspection.clientId;
            return r;
        });
        // The lambda holds the router by shared_ptr, which keeps it alive after this function
        // returns.
        return TestClient(http::testing::startServer([router](const http::Request& r) { return router->dispatch(r); }));
    }

    static http::Response get(TestClient& client, const std::string& token) {
        return client.send("GET", "/api/management/server", "", {{"Authorization", "Bearer " + token}});
    }

};


TEST_F(RealProviderTest, DiscoveryFindsTheEndpoints) {
    auto verifier = TokenVerifier::discover(settings());
    ASSERT_TRUE(verifier.ok()) << verifier.error().message;
    EXPECT_EQ((*verifier)->issuer(), provider->issuer());
    EXPECT_EQ((*verifier)->introspectionEndpoint(), provider->introspectionEndpoint());
    EXPECT_EQ((*verifier)->tokenEndpoint(), provider->issuer() + "/token");

    // The document is found with a trailing "/", but the provider's issuer has none.
    ProviderSettings slash = settings();
    // Issuers are compared as exact text, so one extra "/" is enough for a mismatch.
    slash.domain += "/";
    auto mismatch = TokenVerifier::discover(slash);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message, "issuer does not match");
}

TEST_F(RealProviderTest, ActiveTokensPassInactiveOnesDoNot) {
    TestClient client = api(settings());
    auto token = provider->fetchAccessToken();
    ASSERT_TRUE(token.ok()) << token.error().message;

    http::Response accepted = get(client, *token);
    EXPECT_EQ(accepted.result_int(), 200) << accepted.body();
    EXPECT_FALSE(accepted.body().empty());
    EXPECT_EQ(header(accepted, "Content-Type"), "application/json");

    // The second round reuses the token accepted above and revokes it first, so a 401 there also
    // shows that the earlier acceptance isn't remembered.
    for (const std::string& inactive : {std::string("not-a-token-of-this-provider"), *token}) {
        if (inactive == *token) ASSERT_TRUE(provider->revoke(*token).ok());
        http::Response refused = get(client, inactive);
        EXPECT_EQ(refused.result_int(), 401);
        EXPECT_EQ(refused.body(), "unauthorized\n");
        EXPECT_EQ(header(refused, "Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(RealProviderTest, WrongClientSecretIsAnOAuthError) {
    // Discovery still succeeds with the wrong secret; it is first needed at introspection. The
    // token itself is valid, as the fixture's provider fetches it without these settings.
    TestClient client = api(settings("-wrong"));
    auto token = provider->fetchAccessToken();
    ASSERT_TRUE(token.ok()) << token.error().message;
    ::testing::internal::CaptureStderr();
    http::Response refused = get(client, *token);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.result_int(), 401);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(refused.body().rfind("token introspection failed: ErrorType=invalid_client", 0), 0u) << refused.body();
    EXPECT_NE(log.find("warning: unauthorized: token introspection failed: ErrorType=invalid_client"), std::string::npos);
    // The secret in use is the real one plus "-wrong", so finding no real secret in the log rules
    // out both.
    EXPECT_EQ(log.find(provider->serverClientSecret()), std::string::npos);
}

}  // namespace
}  // namespace wendal::apiui
