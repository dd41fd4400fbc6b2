#pragma once
// A fresh database on the test run's PostgreSQL cluster, dropped again afterwards.
#include <memory>
#include <string>

#include "database/db_map.hpp"

namespace wendal::test {

// Connection string of the cluster's "postgres" database (started by the test fixture).
std::string clusterUrl();

// A cluster of its own, for tests that restart or stop the server and must not disturb
// the tests running beside them.
class PrivateCluster {
public:
    PrivateCluster();
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    std::string url() const;
    void restart();  // every open connection is cut

private:
    std::string state_;
};

// Runs SQL on an arbitrary connection string; aborts the test on failure.
void psql(const std::string& url, const std::string& sql);

class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    void exec(const std::string& sql) const { psql(url_, sql); }

    // A data store with the schema created, as the product prepares it.
    std::unique_ptr<DbMap> prepared() const;

private:
    std::string name_;
    std::string url_;
};

}  // namespace wendal::test
