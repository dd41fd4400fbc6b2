#pragma once
// The server and client routes against a fresh database, with a recording stand-in for
// the config listener and one for Quorvel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    void SetUp() override { quorvel.answerWith(202); }

    // The calls out go to the stand-ins.
    apiui::OutgoingSettings outgoing() const {
        return {{listener.address(), kConfigToken}, {"http://" + quorvel.address(), kQuorvelToken}, {}};
    }

    // A request below the API prefix.
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
        return api.call(method, path, body);
    }

    static nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

    std::string pushPath(int64_t serverId) const { return "/api/config/" + std::to_string(serverId); }

    int64_t count(const std::string& table) { return db.selectInt("select count(*) from " + table).value(); }

    RecordingServer listener;
    RecordingServer quorvel;
    TestDatabase tdb;
    ApiInstance api{tdb.prepared(), outgoing()};
    DbMap& db = *api.db;
};

}  // namespace wendal::test
