/*
 * Runs an OpenID Connect provider as a node child process and talks to it with libcurl. start()
 * makes a temporary directory, spawns the script with its settings in the environment, and waits
 * for a JSON file from which it takes the CA file and the client credentials. The request methods
 * depend on those values, so start() must succeed before they are used. stop() ends the child and
 * removes the directory, log included.
 */
#include "support/oidc_provider.hpp"

#include "support/settings.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace wendal::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

CurlHandle newCurl() {
    static std::once_flag once;
    // call_once keeps the global setup to one run even when several threads ask for their first
    // handle together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    // curl may deliver an answer in several pieces, so each is appended. Returning fewer bytes
    // than were given would make curl abort the transfer.
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

}  // namespace

// Encodes as HTML forms do, with a space as '+': "a b&c" becomes "a+b%26c".
std::string formEncode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 from going negative, which isalnum does not allow and
    // which would spoil the index into hex.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

Status OidcProvider::start(const OidcProviderOptions& options) {
    // A second start would lose the pid of the running child, and stop() could then no longer end
    // it.
    if (pid_ > 0) return Error("OpenID Connect provider already running");
    options_ = options;
    char pattern[] = "/tmp/wendal-oidc.XXXXXX";
    if (!::mkdtemp(pattern)) return Error(std::string("mkdtemp: ") + std::strerror(errno));
    stateDir_ = pattern;
    const fs::path settingsFile = fs::path(stateDir_) / "provider.json";
    const std::string logFile = (fs::path(stateDir_) / "provider.log").string();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Variables of this prefix in the test's own environment are dropped, so the provider sees
        // only those set below.
        if (std::strncmp(*e, "TEST_OIDC_", 10) != 0) env.emplace_back(*e);
    }
    env.push_back("TEST_OIDC_STATE=" + stateDir_);
    env.push_back("TEST_OIDC_HOST=127.0.0.1");
    env.push_back("TEST_OIDC_USERNAME=" + options.username);
    env.push_back("TEST_OIDC_PASSWORD=" + options.password);
    if (!options.frontendOrigins.empty()) env.push_back("TEST_OIDC_FRONTEND_ORIGINS=" + joined(options.frontendOrigins));
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change from here until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string node = "node", script = oidcProviderScript();
    std::vector<char*> argv = {node.data(), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of the log as descriptor 1: stderr is made a copy of it, so both
    // streams share one file and offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int err = posix_spawnp(&pid_, node.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so err is used here and not errno.
    if (err != 0) {
        pid_ = -1;
        return Error("cannot start node: " + std::string(std::strerror(err)));
    }

    // Key generation and the certificates take a moment; the settings file appears once
    // the provider listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(settingsFile)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child. Clearing pid_ keeps stop() from signalling a
            // number the system may have given to another process.
            pid_ = -1;
            return Error("OpenID Connect provider ended at start: " + readFile(logFile));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            return Error("OpenID Connect provider did not get ready within 60 seconds");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto settings = nlohmann::json::parse(readFile(settingsFile), nullptr, false);
    // The parser was told not to throw, so bad JSON shows up as a discarded value. pid_ stays set,
    // and the child runs until stop().
    if (settings.is_discarded()) return Error("unreadable provider settings in " + settingsFile.string());
    // A key missing from the settings leaves its member empty and does not fail the start.
    domain_ = settings.value("domain", "");
    caFile_ = settings.value("caFile", "");
    serverClientId_ = settings.value("serverClientId", "");
    serverClientSecret_ = settings.value("serverClientSecret", "");
    frontendClientId_ = settings.value("frontendClientId", "");
    testClientId_ = settings.value("testClientId", "");
    testClientSecret_ = settings.value("testClientSecret", "");
    return Status::success();
}

// May be called again or without a start: pid_ and stateDir_ are cleared once dealt with, and each
// part is skipped when there is nothing to do.
void OidcProvider::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waits until the child is gone, and again if a signal interrupts, so that it is reaped
        // and no longer writes into the directory removed below.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!stateDir_.empty()) {
        std::error_code ignored;
        fs::remove_all(stateDir_, ignored);
        stateDir_.clear();
    }
}

// Reads the file anew at each call, so it gives what the provider has written so far; stop()
// removes it.
std::string OidcProvider::log() const { return readFile(fs::path(stateDir_) / "provider.log"); }

namespace {

// One request; a form body makes it a POST with HTTP Basic client authentication.
Result<OidcAnswer> perform(const std::string& url, const std::string& caFile, const std::string* form,
                           const std::string& clientId, const std::string& secret) {
    CurlHandle curl = newCurl();
    if (!curl) return Error("curl_easy_init failed");
    // client_secret_basic: id and secret are form-encoded before they are joined.
    const std::string user = formEncode(clientId), password = formEncode(secret);
    OidcAnswer answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The provider's certificate is checked against its own CA file.
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // Keeps curl from using signals for timeouts, which matters in a program with several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    if (form) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
        // Setting the fields is what turns the request into a POST. curl does not copy them, so
        // form must live until the transfer is done.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
    }
    CURLcode code = curl_easy_perform(curl.get());
    // Only a failed transfer is an error here. An answer of 401, say, is returned with its status
    // for the caller to judge.
    if (code != CURLE_OK) return Error((form ? "POST " : "GET ") + url + ": " + curl_easy_strerror(code));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace

Result<OidcAnswer> OidcProvider::postForm(const std::string& url, const std::string& form,
                                          const std::string& clientId, const std::string& secret) const {
    return perform(url, caFile_, &form, clientId, secret);
}

Result<OidcAnswer> OidcProvider::get(const std::string& url) const { return perform(url, caFile_, nullptr, "", ""); }

Result<std::string> OidcProvider::fetchAccessToken() const {
    auto answer = postForm(issuer() + "/token", "grant_type=client_credentials", testClientId_, testClientSecret_);
    if (!answer) return answer.error();
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    // A body that is not JSON is not an object either, so this test covers it, and the error shows
    // the text as received.
    if (answer->status != 200 || !body.is_object() || !body.contains("access_token"))
        return Error("token endpoint answered " + std::to_string(answer->status) + ": " + answer->body);
    return body["access_token"].get<std::string>();
}

Status OidcProvider::revoke(const std::string& token) const {
    // The token is encoded because it goes into a form body, where a '+' or '&' in it would be
    // read as something else.
    auto answer = postForm(issuer() + "/token/revocation", "token=" + formEncode(token), testClientId_, testClientSecret_);
    if (!answer) return answer.error();
    if (answer->status != 200)
        return Error("revocation endpoint answered " + std::to_string(answer->status) + ": " + answer->body);
    return Status::success();
}

}  // namespace wendal::test
