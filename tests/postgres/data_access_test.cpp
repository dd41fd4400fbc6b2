/*
 * Exercises the record layer and the connection pool against real PostgreSQL databases, checking
 * values, row counts, SQLSTATE codes and message texts. Each DataAccess test starts from its own
 * TestDatabase, a prepared DbMap and one inserted server, whose generated id the clients refer to.
 * Records go in through insert, which writes the key back into the object, and come out through
 * get or select to be compared whole. The Pool tests build their own database, cluster or bare
 * socket, because they depend on the number of connections, on timeouts or on a restart.
 */
#include "database/db_map.hpp"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "database/database_error.hpp"
#include "database/setup.hpp"
#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

using test::makeClient;
using test::makeServer;

// Drops the value and keeps the outcome, so that calls with different result types fit into one
// table of functions returning Status. An update that matched no row therefore counts as ok here.
template <class T>
Status statusOf(const Result<T>& r) {
    return r.ok() ? Status() : Status(r.error());
}

class DataAccess : public ::testing::Test {
protected:
    // Runs after the members are built, and the insert fills in server.id. A fatal failure here
    // makes gtest skip the test body, so no test runs without its server.
    void SetUp() override {
        ASSERT_TRUE(db->insert(server).ok());
    }
    // Declared before db, which is initialised from it; destruction runs the other way round, so
    // the DbMap goes before the database it uses.
    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    WendalServer server = makeServer("main");
};

TEST_F(DataAccess, GetReadsEveryFieldAndMissingKeyIsNoError) {
    auto found = db->get<WendalServer>(server.id);
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, server);

    // A key may also be given as text. It reaches the server as it is, which is why the malformed
    // "abc" below comes back as the server's own error and not as a missing row.
    auto byText = db->get<WendalServer>(std::to_string(server.id));
    ASSERT_TRUE(byText.ok() && byText->has_value());

    auto missing = db->get<WendalServer>(int64_t{999999});
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    auto bad = db->get<WendalServer>(std::string("abc"));
    ASSERT_FALSE(bad.ok());
    const DatabaseError* e = databaseError(bad.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "22P02");
    EXPECT_EQ(e->severity, "ERROR");
    EXPECT_EQ(bad.error().message, "ERROR: invalid input syntax for type bigint: \"abc\" (SQLSTATE 22P02)");
}

TEST_F(DataAccess, EmptyResults) {
    auto none = db->select<Client>("select * from clients where wendal_server_id = $1", {server.id});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(*db->selectInt("select count(*) from clients where wendal_server_id = $1",
                             {std::to_string(server.id)}),
              0);
    // A query without any row reads as 0, so a caller cannot tell it from a real count of 0.
    EXPECT_EQ(*db->selectInt("select 1 where false"), 0);

    WendalServer ghost = server;
    ghost.id = 777777;
    // No row has this id. That is no error: the count of 0 is the only sign that nothing was
    // written.
    auto changed = db->update(ghost);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 0);
    EXPECT_TRUE(db->exec("delete from clients where id = $1", {std::string("777777")}).ok());
}

TEST_F(DataAccess, SelectOneNeedsExactlyOneRow) {
    // The record and the status come back side by side, so the record can be looked at even when
    // the call failed.
    auto [one, st] = db->selectOne<WendalServer>("select * from wendal_servers limit 1");
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(one, server);

    auto other = makeServer("other", 51900);
    ASSERT_TRUE(db->insert(other).ok());
    auto [many, manySt] = db->selectOne<WendalServer>("select * from wendal_servers where mtu = $1", {int64_t{1420}});
    ASSERT_FALSE(manySt.ok());
    // With more than one row the record is reset to its default instead of holding the first
    // match. The message carries the statement and its argument so that the failing call can be
    // found.
    EXPECT_EQ(many, WendalServer{});
    EXPECT_NE(manySt.error().message.find("select * from wendal_servers where mtu = $1"), std::string::npos);
    EXPECT_NE(manySt.error().message.find("1420"), std::string::npos);

    ASSERT_TRUE(db->exec("delete from wendal_servers").ok());
    auto [empty, emptySt] = db->selectOne<WendalServer>("select * from wendal_servers limit 1");
    ASSERT_FALSE(emptySt.ok());
    EXPECT_EQ(emptySt.error().message, kNoRows);
    EXPECT_EQ(empty, WendalServer{});
}

TEST_F(DataAccess, InsertAssignsKeysAndStopsAtTheFirstFailure) {
    auto c = makeClient(server.id, "2");
    // A key set by the caller is ignored: the database generates one and insert overwrites the 99
    // with it.
    c.id = 99;
    ASSERT_TRUE(db->insert(c).ok());
    EXPECT_NE(c.id, 99);
    auto stored = db->get<Client>(c.id);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, c);

    std::vector<Client> batch = {makeClient(server.id, "3"), makeClient(server.id, "4"), makeClient(server.id, "5")};
    batch[1].name = c.name;  // duplicate
    // The records are inserted one after another without a transaction around them. "3" is stored,
    // the second fails on the name "client 2", and "5" is never tried, so two clients remain:
    // "client 2" and "client 3".
    Status st = insertCopies(*db, batch);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(databaseError(st.error())->code, kUniqueViolation);
    EXPECT_EQ(batch[0].id, 0);  // copies: the caller never sees the keys
    auto names = db->select<Client>("select * from clients where wendal_server_id = $1 order by name",
                                    {std::to_string(server.id)});
    ASSERT_TRUE(names.ok());
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].name, "client 2");
    EXPECT_EQ((*names)[1].name, "client 3");
}

TEST_F(DataAccess, UpdateWritesEveryColumnAndCountsRows) {
    auto a = makeClient(server.id, "2"), b = makeClient(server.id, "3");
    ASSERT_TRUE(db->insert(a, b).ok());
    a.enabled = false;
    a.presharedKey = "psk";
    b.allowedIp = "10.0.0.0/8, fd00::/8";
    // One call updates several records and adds up their row counts, here 1 + 1 = 2.
    auto n = db->update(a, b);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(**db->get<Client>(a.id), a);
    EXPECT_EQ(**db->get<Client>(b.id), b);

    b.name = a.name;
    auto dup = db->update(b);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(databaseError(dup.error())->code, kUniqueViolation);
}

TEST_F(DataAccess, ReadErrors) {
    auto c = makeClient(server.id, "2");
    ASSERT_TRUE(db->insert(c).ok());

    // A column added by hand: "select *" no longer fits the record, the key read still does.
    tdb.exec("alter table clients add column note text");
    auto all = db->select<Client>("select * from clients");
    ASSERT_FALSE(all.ok());
    EXPECT_NE(all.error().message.find("\"note\""), std::string::npos) << all.error().message;
    auto [partial, st] = db->selectOne<Client>("select * from clients");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(partial, c);  // the row read is kept beside the error
    EXPECT_TRUE(db->get<Client>(c.id).ok());
    // Removing the column makes "select *" fit again, so the failures that follow come from the
    // null alone.
    tdb.exec("alter table clients drop column note");

    tdb.exec("update clients set name = null");
    EXPECT_FALSE(db->select<Client>("select * from clients").ok());
    EXPECT_FALSE(db->get<Client>(c.id).ok());

    // 70000 fits the database column but is above 65535, the highest port. The read must fail and
    // name the column; cut to 16 bits the value would have become 4464.
    tdb.exec("update wendal_servers set listen_port = 70000");
    auto wide = db->get<WendalServer>(server.id);
    ASSERT_FALSE(wide.ok());
    EXPECT_NE(wide.error().message.find("listen_port"), std::string::npos) << wide.error().message;
}

TEST_F(DataAccess, TextWithNulIsRefusedAndNothingShortIsStored) {
    // The length is passed because the constructor taking only a pointer would stop at the NUL and
    // yield "nul".
    const std::string nul("nul\0x", 5);
    auto stored = makeClient(server.id, "2");
    ASSERT_TRUE(db->insert(stored).ok());

    auto withName = makeClient(server.id, "3");
    withName.name = nul;
    auto withKey = makeClient(server.id, "4");
    withKey.publicKey = nul;
    auto changed = stored;
    changed.allocatedIp = "10.8.0.9/32" + nul;
    // One entry for each way a text can reach the server: as a field of an inserted or updated
    // record, as a key, and as an argument of select or exec. The lambdas capture by reference, so
    // the records must outlive the loop.
    const std::pair<const char*, std::function<Status()>> operations[] = {
        {"insert name", [&] { return db->insert(withName); }},
        {"insert key", [&] { return insertCopies(*db, std::vector<Client>{withKey}); }},
        {"update", [&] { return statusOf(db->update(changed)); }},
        {"get", [&] { return statusOf(db->get<Client>(std::string("1\0", 2))); }},
        {"select", [&] { return statusOf(db->select<Client>("select * from clients where name = $1", {nul})); }},
        {"exec", [&] { return db->exec("delete from clients where name = $1", {nul}); }},
    };
    for (const auto& [name, run] : operations) {
        // libpq takes text parameters as NUL-terminated strings, so a value let through would
        // arrive as "nul" without any error. The refusal has to come before the statement is sent.
        Status st = run();
        ASSERT_FALSE(st.ok()) << name;
        EXPECT_NE(st.error().message.find("NUL character"), std::string::npos) << name << ": " << st.error().message;
    }
    auto all = db->select<Client>("select * from clients");
    ASSERT_TRUE(all.ok());
    // The first client is still there unchanged and alone, so none of the refused operations wrote
    // or deleted anything.
    EXPECT_EQ(*all, std::vector<Client>{stored});
}

// Nothing is cached from the data: a column's type changed by hand while the process
// runs must not break the statements prepared before on the pooled connections.
TEST_F(DataAccess, StatementsSurviveColumnTypesChangedByHand) {
    auto c = makeClient(server.id, "2");
    ASSERT_TRUE(db->insert(c).ok());
    // Each run needs a new tag, because the extra client takes its unique name from it. A failed
    // ASSERT leaves only this lambda, and the later runs still take place.
    auto runAll = [&](const std::string& tag) {
        SCOPED_TRACE(tag);
        auto gotServer = db->get<WendalServer>(server.id);
        ASSERT_TRUE(gotServer.ok()) << gotServer.error().message;
        EXPECT_EQ(**gotServer, server);
        auto gotClient = db->get<Client>(c.id);
        ASSERT_TRUE(gotClient.ok()) << gotClient.error().message;
        EXPECT_EQ(**gotClient, c);
        auto extra = makeClient(server.id, tag);
        Status inserted = db->insert(extra);
        EXPECT_TRUE(inserted.ok()) << inserted.error().message;
        auto n = db->update(server, c);
        ASSERT_TRUE(n.ok()) << n.error().message;
        EXPECT_EQ(*n, 2);
        EXPECT_TRUE(db->select<Client>("select * from clients where wendal_server_id = $1", {server.id}).ok());
        EXPECT_TRUE(db->selectInt("select count(*) from clients").ok());
    };
    // The first run gets the statements prepared with the old types. PostgreSQL refuses a prepared
    // statement whose result type has changed, so the run after the alterations must recover from
    // that, and the last one shows that the recovery holds.
    runAll("3");
    tdb.exec("alter table wendal_servers alter column name type varchar(64)");
    tdb.exec("alter table clients alter column id type integer, alter column allocated_ip type varchar(64)");
    runAll("4");
    runAll("5");
}

TEST_F(DataAccess, ConcurrentInsertsLetConstraintsDecide) {
    // 16 threads times 20 inserts give the numbers 0 to 319, taken modulo 50. Each of the 50 names
    // is tried six or seven times, so 50 inserts succeed and 270 are duplicates, whichever thread
    // comes first.
    constexpr int kThreads = 16, kPerThread = 20, kDistinct = 50;
    std::atomic<int> succeeded{0}, duplicates{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the counters are shared by reference
        // and stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto c = makeClient(server.id, std::to_string((t * kPerThread + i) % kDistinct));
                Status st = db->insert(c);
                // databaseError gives null for an error that did not come from the server, so it
                // is tested before the code is read. Such an error counts as other.
                if (st.ok()) ++succeeded;
                else if (databaseError(st.error()) && databaseError(st.error())->code == kUniqueViolation) ++duplicates;
                else ++other;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, kDistinct);
    EXPECT_EQ(duplicates, kThreads * kPerThread - kDistinct);
    EXPECT_EQ(other, 0);
}

TEST(Pool, ServesAgainAfterTheServerRestarts) {
    // The restart breaks every connection to the server, so this test needs a cluster that no
    // other test is using.
    test::PrivateCluster cluster;
    auto db = DbMap::open(cluster.url());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->createSchema().ok());
    // Several idle connections in the pool.
    std::vector<std::thread> warm;
    // The short sleep makes the four statements overlap. Run one after another they could all
    // share a single connection, and the restart would break only that one.
    for (int i = 0; i < 4; ++i) warm.emplace_back([&] { EXPECT_TRUE((*db)->exec("select pg_sleep(0.05)").ok()); });
    for (auto& t : warm) t.join();

    cluster.restart();
    // Eight operations are more than the four connections opened at most above, so stale ones left
    // in the pool get their turn. Even the first must succeed: the caller sees nothing of the
    // restart.
    for (int i = 0; i < 8; ++i) {
        auto n = (*db)->selectInt("select count(*) from wendal_servers");
        ASSERT_TRUE(n.ok()) << "operation " << i << " after restart: " << n.error().message;
    }
}

}  // namespace
}  // namespace wendal

namespace wendal {
namespace {

// A lease gives its connection back when it ends, and a discarded one frees its slot for
// a new connection. With one connection in the pool, a connection not given back would
// keep the next lease waiting for ever.
TEST(Pool, ALeaseGivesItsConnectionBackWhenItEnds) {
    test::TestDatabase tdb;
    auto pool = Pool::create(tdb.url(), 1);
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    // Each connection has its own server process, so equal process ids mean the same connection.
    // The lease is local to the lambda and ends when it returns.
    auto backend = [&] {
        auto lease = (*pool)->lease();
        if (!lease) return lease.error().message;
        auto rows = lease->run("select pg_backend_pid()");
        return rows ? std::string(rows->value(0, 0)) : rows.error().message;
    };
    const std::string first = backend();
    EXPECT_EQ(backend(), first);
    auto ran = (*pool)->run("select 1", {});
    EXPECT_TRUE(ran.ok());
    EXPECT_EQ(backend(), first);

    {
        // The block ends the lease before backend() asks for the next one; with a single slot,
        // that call would otherwise wait on this very lease.
        auto lease = (*pool)->lease();
        ASSERT_TRUE(lease.ok());
        lease->discard();
    }
    const std::string second = backend();
    EXPECT_NE(second, first);
    EXPECT_EQ(backend(), second);
}

// What the metrics report of the pool: connections lent out, open, and the most it opens;
// a discarded lease frees its slot.
TEST(Pool, UsageCountsLeasesAndOpenConnections) {
    test::TestDatabase tdb;
    auto pool = Pool::create(tdb.url(), 3);
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    const auto usage = [&] {
        Pool::Usage u = (*pool)->usage();
        return std::vector<size_t>{u.inUse, u.open, u.max};
    };
    // Creating the pool opens no connection; they are opened when first needed.
    EXPECT_EQ(usage(), (std::vector<size_t>{0, 0, 3}));
    {
        auto first = (*pool)->lease();
        auto second = (*pool)->lease();
        ASSERT_TRUE(first.ok() && second.ok());
        EXPECT_EQ(usage(), (std::vector<size_t>{2, 2, 3}));
        second->discard();
    }
    // Both leases have ended: the first connection went back and stays open, the discarded one is
    // gone. The next run takes the idle one, so the open count stays at 1.
    EXPECT_EQ(usage(), (std::vector<size_t>{0, 1, 3}));
    ASSERT_TRUE((*pool)->run("select 1", {}).ok());
    EXPECT_EQ(usage(), (std::vector<size_t>{0, 1, 3}));
}

// Another session holds a lock on clients: the statement waiting for it ends at the
// statement timeout with the server's error, and the connection serves again.
TEST(Pool, StatementStuckBehindALockEndsAtTheStatementTimeout) {
    test::TestDatabase tdb;
    auto withDefault = tdb.prepared();
    // The setting is text such as "30s"; cast to an interval, its epoch is the number of seconds,
    // whatever unit the server prints.
    auto seconds = withDefault->selectInt("select extract(epoch from current_setting('statement_timeout')::interval)::int");
    ASSERT_TRUE(seconds.ok()) << seconds.error().message;
    EXPECT_EQ(*seconds, 30);  // our default where nothing else sets one

    // Percent-encoded, the option reads "-c statement_timeout=1s".
    auto db = prepareDatabase(tdb.url() + "?options=-c%20statement_timeout%3D1s");
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto own = (*db)->selectInt("select extract(epoch from current_setting('statement_timeout')::interval)::int");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(*own, 1);  // the connection string's own setting wins

    // The deleter closes this session even when an ASSERT leaves the test early, and that releases
    // its lock.
    std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(tdb.url().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
    // An access exclusive lock blocks even a plain select, and the open transaction holds it until
    // the rollback below.
    PQclear(PQexec(locker.get(), "begin; lock table clients in access exclusive mode"));

    auto start = std::chrono::steady_clock::now();
    auto stuck = (*db)->select<Client>("select * from clients");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(stuck.ok());
    ASSERT_NE(databaseError(stuck.error()), nullptr) << stuck.error().message;
    EXPECT_EQ(databaseError(stuck.error())->code, "57014");  // query_canceled
    // Five seconds leave room for a slow machine but stay well under the default of 30, so the
    // test also fails if the one-second setting is not applied.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_FALSE((*db)->get<Client>(int64_t{1}).ok());

    PQclear(PQexec(locker.get(), "rollback"));
    EXPECT_TRUE((*db)->select<Client>("select * from clients").ok());
    // There is no client 1, but a missing key is a success; only the lock made the same call fail
    // above.
    EXPECT_TRUE((*db)->get<Client>(int64_t{1}).ok());
}

// A server that accepts the connection and then says nothing: connecting gives up at the
// connection string's connect_timeout (ours applies only where it sets none).
TEST(Pool, GivesUpOnAServerThatNeverAnswers) {
    // Nothing ever calls accept: the kernel completes the TCP handshake for a listening socket by
    // itself, so the client connects and then waits for an answer that does not come.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof addr;
    // The port was left at 0, so bind picked a free one; this reads it back for the connection
    // string.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    auto db = DbMap::open("postgresql://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/silent?connect_timeout=1&sslmode=disable");
    // Opening the DbMap does not contact the server, so the timeout shows up at the first
    // statement.
    ASSERT_TRUE(db.ok());
    auto start = std::chrono::steady_clock::now();
    auto n = (*db)->selectInt("select 1");
    EXPECT_FALSE(n.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(listener);
}

}  // namespace
}  // namespace wendal
