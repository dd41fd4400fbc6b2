#pragma once
// The server and client routes against a fresh database, with a recording stand-in for
// the config listener and one for Quorvel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/api_instance.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"

namespace wendal::test {

inline constexpr const char* kConfigToken = "push-token";
inline constexpr const char* kQuorvelToken = "quorvel-token";

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CONFIG_ADDRESS", listener.address().c_str(), 1);
        ::setenv("CONFIG_TOKEN", kConfigToken, 1);
        ::setenv("QUORVEL_SERVER", ("http://" + quorvel.address()).c_str(), 1);
        ::setenv("QUORVEL_SERVER_ACCESS_TOKEN", kQuorvelToken, 1);
        quorvel.answerWith(202);
    }

    // A request below the API prefix.
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpRequest(api.port, method, std::string(kApiPrefix) + path, {}, body);
    }

    static nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

    std::string pushPath(int64_t serverId) const { return "/api/config/" + std::to_string(serverId); }

    int64_t count(const std::string& table) { return db.selectInt("select count(*) from " + table).value(); }

    TestDatabase tdb;
    ApiInstance api{tdb.prepared()};
    DbMap& db = *api.db;
    RecordingServer listener;
    RecordingServer quorvel;
};

}  // namespace wendal::test
