/*
 * Gives tests a PostgreSQL database or a whole server to themselves. TestDatabase connects through
 * clusterUrl(), which reads the url file in the state directory, creates a database there, and
 * derives its own URL from the cluster's. Its destructor goes back to the cluster connection to
 * drop the database. PrivateCluster instead runs the pg-cluster script on a temporary state
 * directory of its own, so start, restart and stop act on that state alone.
 */
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "database/setup.hpp"
#include "support/settings.hpp"

namespace wendal::test {
namespace {

std::string stateDir() { return pgStateDir(); }

std::string withDatabase(const std::string& url, const std::string& name) {
    auto slash = url.rfind('/');
    return url.substr(0, slash + 1) + name;
}

}  // namespace

std::string clusterUrl() {
    std::ifstream in(stateDir() + "/url");
    std::string url;
    if (!std::getline(in, url) || url.empty())
        throw std::runtime_error("no test PostgreSQL cluster is running (" + stateDir() +
                                 "/url); start one with scripts/pg-cluster start " + stateDir());
    return url;
}

namespace {
void clusterCommand(const std::string& action, const std::string& state) {
    std::string cmd = scriptsDir() + "/pg-cluster " + action + " " + state + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("pg-cluster " + action + " failed");
}
}  // namespace

PrivateCluster::PrivateCluster() {
    char dir[] = "/tmp/wendal-pgstate.XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    state_ = dir;
    clusterCommand("start", state_);
}

PrivateCluster::~PrivateCluster() {
    // No exception may leave a destructor, so a failed stop is swallowed. The stop comes before
    // rmdir, which removes only an empty directory.
    try {
        clusterCommand("stop", state_);
    } catch (...) {
    }
    ::rmdir(state_.c_str());
}

std::string PrivateCluster::url() const {
    std::ifstream in(state_ + "/url");
    std::string url;
    std::getline(in, url);
    return url;
}

void PrivateCluster::restart() { clusterCommand("restart", state_); }

void psql(const std::string& url, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
    // ASSERT_EQ needs a function returning void: it records a fatal failure and leaves psql(), but
    // the caller runs on unless it checks HasFatalFailure().
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // libpq would otherwise print notices to stderr, such as the one for dropping a database that
    // does not exist.
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    auto status = PQresultStatus(res.get());
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(res.get());
}

TestDatabase::TestDatabase() {
    static std::atomic<int> counter{0};
    // The PID separates processes running side by side, the counter the databases of one process:
    // wendal_t4711_0, then wendal_t4711_1.
    name_ = "wendal_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // PIDs are reused, so an earlier process may have left this name behind. Two calls are needed
    // because PostgreSQL refuses create database inside the implicit transaction of a
    // multi-statement string.
    psql(clusterUrl(), "drop database if exists " + name_);
    psql(clusterUrl(), "create database " + name_);
    url_ = withDatabase(clusterUrl(), name_);
}

TestDatabase::~TestDatabase() {
    // A session cannot drop the database it is connected to, hence the cluster's URL here.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(clusterUrl().c_str()), &PQfinish);
    // Without force, a connection still open to the database would make the drop fail.
    std::string sql = "drop database if exists " + name_ + " with (force)";
    PQclear(PQexec(conn.get(), sql.c_str()));
}

std::unique_ptr<DbMap> TestDatabase::prepared() const {
    auto db = prepareDatabase(url_);
    if (!db) throw std::runtime_error("cannot prepare the test database: " + db.error().message);
    return std::move(db.value());
}

}  // namespace wendal::test
