#pragma once
// A real OpenID Connect provider for a test program: tests/oidc/provider.mjs (npm
// oidc-provider) over HTTPS on 127.0.0.1 with a throwaway CA. The script's path comes from
// WENDAL_OIDC_PROVIDER; `node` is taken from PATH. The CTest fixture "oidc_provider"
// installs the script's npm packages before the tests that need it.
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace wendal::test {

struct OidcProviderOptions {
    std::string username = "demo";
    std::string password = "demo";
    // Origins of the browser front end; empty: the provider's own default.
    std::vector<std::string> frontendOrigins;
};

struct OidcAnswer {
    long status = 0;
    std::string body;
};

class OidcProvider {
public:
    OidcProvider() = default;
    ~OidcProvider() { stop(); }
    OidcProvider(const OidcProvider&) = delete;
    OidcProvider& operator=(const OidcProvider&) = delete;

    // Starts the provider on a free port and returns once it serves.
    [[nodiscard]] Status start(const OidcProviderOptions& options = {});
    // Ends the provider and removes its state (CA included).
    void stop();

    const std::string& domain() const { return domain_; }  // "127.0.0.1:PORT", for OIDC_DOMAIN
    std::string issuer() const { return "https://" + domain_; }
    const std::string& caFile() const { return caFile_; }   // for SSL_CERT_FILE
    const std::string& serverClientId() const { return serverClientId_; }
    const std::string& serverClientSecret() const { return serverClientSecret_; }
    const std::string& frontendClientId() const { return frontendClientId_; }
    const std::string& username() const { return options_.username; }
    const std::string& password() const { return options_.password; }
    std::string introspectionEndpoint() const { return issuer() + "/token/introspection"; }
    // What serve needs to sign in through this provider: OIDC_DOMAIN, the clients' ids, the
    // server client's secret and the CA (SSL_CERT_FILE).
    std::map<std::string, std::optional<std::string>> serveEnvironment() const {
        return {{"OIDC_DOMAIN", domain_},
                {"OIDC_SERVER_CLIENT_ID", serverClientId_},
                {"OIDC_SERVER_CLIENT_SECRET", serverClientSecret_},
                {"SSL_CERT_FILE", caFile_},
                {"OIDC_FRONTEND_CLIENT_ID", "wendal-web"}};
    }
    std::string log() const;  // the provider's output so far

    // A fresh access token of the test client (client_credentials); introspection calls it
    // active until it expires (10 minutes) or is revoked.
    [[nodiscard]] Result<std::string> fetchAccessToken() const;
    // Withdraws a token of the test client; introspection calls it inactive from then on.
    [[nodiscard]] Status revoke(const std::string& token) const;
    // POSTs a form to the provider with HTTP Basic client authentication, trusting only
    // the provider's CA.
    [[nodiscard]] Result<OidcAnswer> postForm(const std::string& url, const std::string& form,
                                              const std::string& clientId, const std::string& secret) const;
    // GETs an address of the provider (the discovery document, say), trusting only its CA.
    [[nodiscard]] Result<OidcAnswer> get(const std::string& url) const;

private:
    OidcProviderOptions options_;
    pid_t pid_ = -1;
    std::string stateDir_;
    std::string domain_;
    std::string caFile_;
    std::string serverClientId_, serverClientSecret_;
    std::string frontendClientId_;
    std::string testClientId_, testClientSecret_;
};

// A base for test suites that share one provider: it starts before the suite's first test
// and ends after its last. Suites that override SetUpTestSuite call this one first.
class OidcProviderSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        provider = new OidcProvider;
        Status started = provider->start();
        ASSERT_TRUE(started) << started.error().message;
    }
    static void TearDownTestSuite() {
        delete provider;
        provider = nullptr;
    }

    static inline OidcProvider* provider = nullptr;
};

// Form-URL-encodes one value (RFC 6749 appendix B).
std::string formEncode(const std::string& value);

}  // namespace wendal::test
