/*
 * Checks what preparing a database creates, what it leaves alone, and how it fails. The tests
 * prepare an empty database, one holding tables made by hand, or one being prepared by many
 * threads, and then read PostgreSQL's catalogue to see the outcome. Preparing must be repeatable:
 * a second start on the same database finds everything in place. Two further groups check that the
 * listed SQL texts are accepted against the resulting schema, and that its constraints refuse bad
 * rows with the expected codes.
 */
#include "database/setup.hpp"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <thread>
#include <vector>

#include "database/database_error.hpp"
#include "database/statements.hpp"
#include "database/traffic_statements.hpp"
#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

using test::makeClient;
using test::makeServer;
using test::TestDatabase;

// What a start leaves behind, in a form two starts can be compared by.
std::string schemaSnapshot(DbMap& db) {
    // The Client record serves as a carrier for one text: the result column is called name, so it
    // lands in that field, and the others keep their defaults. The ordering inside string_agg
    // makes two snapshots comparable as plain strings.
    auto rows = db.select<Client>(
        "select string_agg(table_name || '.' || column_name || ':' || data_type, ',' order by table_name, "
        "ordinal_position) as name from information_schema.columns where table_schema = 'public'");
    auto constraints = db.select<Client>(
        "select string_agg(conname || ':' || pg_get_constraintdef(oid), ',' order by conname) as name "
        "from pg_constraint where connamespace = 'public'::regnamespace");
    auto function = db.select<Client>(
        "select string_agg(pg_get_functiondef(oid), '') as name from pg_proc "
        "where proname = 'add_foreign_key_if_not_exists'");
    // string_agg over no rows gives null, which cannot be read into name, so this also fails when
    // a query finds nothing at all.
    EXPECT_TRUE(rows.ok() && constraints.ok() && function.ok());
    return (*rows)[0].name + "|" + (*constraints)[0].name + "|" + (*function)[0].name;
}

TEST(SetupDatabase, CreatesSchemaOnceAndASecondStartChangesNothing) {
    TestDatabase tdb;
    auto db = tdb.prepared();
    std::string first = schemaSnapshot(*db);
    EXPECT_NE(first.find("clients_wendal_servers_fkey:FOREIGN KEY (wendal_server_id) REFERENCES "
                         "wendal_servers(id) ON DELETE CASCADE"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("wendal_servers.persistent_keep_alive:integer"), std::string::npos);

    // Preparing the same TestDatabase again stands for a second start; the snapshot covers
    // columns, constraints and the helper function's text.
    auto again = tdb.prepared();
    EXPECT_EQ(schemaSnapshot(*again), first);
}

TEST(SetupDatabase, IndexesTheClientsServerIdOnceAlsoOnAnExistingTable) {
    TestDatabase tdb;
    // A table made by an earlier version, with rows in it: the index is added, nothing else.
    tdb.exec("create table wendal_servers (id bigserial primary key, endpoint text, mtu integer, "
             "persistent_keep_alive integer, wireguard_interface text unique, listen_port integer, "
             "address text unique, public_key text, private_key text, name text unique)");
    tdb.exec("create table clients (id bigserial primary key, name text unique, public_key text, "
             "private_key text, preshared_key text, wendal_server_id bigint, allocated_ip text unique, "
             "allowed_ip text, enabled boolean)");
    // The null server id lets this row survive the foreign key added later, since a null reference
    // is not checked.
    tdb.exec("insert into clients (name, wendal_server_id) values ('kept', null)");
    // The pattern asks for a definition ending in this one column in parentheses, so an index with
    // another column before it is not counted.
    const std::string indexes =
        "select count(*) from pg_indexes where tablename = 'clients' and indexdef like '%(wendal_server_id)'";
    // The first start has to add the index and the second must not add another; the row made by
    // hand has to be there after both.
    for (int start = 0; start < 2; ++start) {
        auto db = tdb.prepared();
        auto count = db->selectInt(indexes);
        ASSERT_TRUE(count.ok()) << count.error().message;
        EXPECT_EQ(*count, 1) << "start " << start;
        auto rows = db->selectInt("select count(*) from clients where name = 'kept'");
        EXPECT_EQ(rows.value(), 1);
    }
}

TEST(SetupDatabase, KeepsAnExistingForeignKeyOfAnotherName) {
    TestDatabase tdb;
    tdb.exec("create table wendal_servers (id bigserial primary key, endpoint text, mtu integer, "
             "persistent_keep_alive integer, wireguard_interface text unique, listen_port integer, "
             "address text unique, public_key text, private_key text, name text unique)");
    // This key has its own name and lacks the cascade of the one the setup creates. Matching by
    // name alone would miss it and add a second, making the count below 2.
    tdb.exec("create table clients (id bigserial primary key, name text unique, public_key text, "
             "private_key text, preshared_key text, wendal_server_id bigint constraint my_own_fk "
             "references wendal_servers(id), allocated_ip text unique, allowed_ip text, enabled boolean)");
    auto db = tdb.prepared();
    auto count = db->selectInt(
        "select count(*) from pg_constraint where contype = 'f' and conrelid = 'clients'::regclass");
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(*count, 1);
}

TEST(SetupDatabase, FailsOnUnparsableOrUnreachableDatabase) {
    struct Case {
        const char* url;
        const char* expected;
    };
    // The first and last strings fail while being parsed: "%zz" is no valid percent escape, and
    // the other has no key=value form. The middle one parses, but nothing is expected to listen on
    // port 1, so it fails on connecting.
    for (auto c : {Case{"postgresql://%zz", "cannot parse DATABASE_URL"},
                   Case{"host=127.0.0.1 port=1 connect_timeout=2", "cannot connect to the database"},
                   Case{"nonsense without equals", "cannot parse DATABASE_URL"}}) {
        auto db = prepareDatabase(c.url);
        ASSERT_FALSE(db.ok()) << c.url;
        EXPECT_NE(db.error().message.find(c.expected), std::string::npos) << db.error().message;
    }
}

// Services started together prepare one database at the same moment; without taking
// turns they collide in the catalogue ("tuple concurrently updated", duplicate types).
TEST(SetupDatabase, SimultaneousPreparationsOfOneDatabaseAllSucceed) {
    // Both states matter: on a fresh database the threads compete to create the objects, on a
    // prepared one they compete to replace or check what exists.
    for (bool prepared : {false, true}) {
        TestDatabase tdb;
        // The DbMap is dropped at once; only the schema it left in the database is wanted.
        if (prepared) (void)tdb.prepared();
        // Each thread writes only its own element and the vector never grows, so no mutex is
        // needed; the elements are read after the joins. An empty string means success.
        std::vector<std::string> failures(12);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < failures.size(); ++i)
            threads.emplace_back([&, i] {
                auto db = prepareDatabase(tdb.url());
                if (!db) failures[i] = db.error().message;
            });
        for (auto& t : threads) t.join();
        for (const std::string& failure : failures) EXPECT_EQ(failure, "") << (prepared ? "prepared" : "fresh");
    }
}

TEST(SetupDatabase, AFailedPreparationLeavesNoLockBehind) {
    TestDatabase tdb;
    // A function of that name with another result type cannot be replaced.
    tdb.exec("create function add_foreign_key_if_not_exists(a text, b text, c text, d text) returns integer "
             "language sql as 'select 1'");
    // The DbMap is opened and the schema created in two steps, so that the same open store can be
    // asked about locks after the failure. A session's advisory lock would otherwise last until it
    // is unlocked or the connection closes.
    auto db = DbMap::open(tdb.url());
    ASSERT_TRUE(db.ok()) << db.error().message;
    Status created = (*db)->createSchema();
    ASSERT_FALSE(created.ok());
    ASSERT_NE(databaseError(created.error()), nullptr) << created.error().message;
    EXPECT_EQ(databaseError(created.error())->code, "42P13");  // invalid function definition
    // The data store keeps its connection open; the lock must be gone all the same.
    auto locks = (*db)->selectInt(
        "select count(*) from pg_locks where locktype = 'advisory' "
        "and database = (select oid from pg_database where datname = current_database())");
    ASSERT_TRUE(locks.ok()) << locks.error().message;
    // pg_locks shows the locks of the whole server, so the query counts only those of this
    // database; preparations running elsewhere do not disturb it.
    EXPECT_EQ(*locks, 0);
    // Another start is not kept waiting: it meets the same refusal at once.
    auto again = prepareDatabase(tdb.url());
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("42P13"), std::string::npos) << again.error().message;
}

// Every statement the product runs is one the server accepts against the schema it
// creates: each is prepared (parsed, its names looked up, its parameters typed), not run.
TEST(Statements, EveryNamedStatementPreparesAgainstTheSchema) {
    TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(tdb.url().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
    // The list is kept by hand: a new statement constant is checked only once it is added here.
    std::vector<std::string_view> texts = {
        sql::kSessionSetup,       sql::kAdvisoryLock,          sql::kAdvisoryUnlock,
        sql::kForeignKeyFunction, sql::kAddForeignKey,         sql::kServers,
        sql::kFirstServer,        sql::kServerByInterface,     sql::kDeleteServerWithoutClients,
        sql::kClientsOfServer,    sql::kClientsOfServerByName, sql::kCountClientsOfServer,
        sql::kDeleteClient,       sql::kLockServer,            sql::kClientsServerIdIndex,
    };
    // The traffic history's.
    texts.insert(texts.end(),
                 {sql::kCreateTraffic5m, sql::kCreateTraffic1h, sql::kCreateTrafficCounters, sql::kCreateTrafficServers,
                  sql::kCreateTrafficSamplerState, sql::kInsertTrafficSamplerState, sql::kDatabaseNow,
                  sql::kTryAdvisoryLock, sql::kClientsWithCounters, sql::kSampledServers, sql::kMarkSampledServers,
                  sql::kAddTraffic5m, sql::kStoreCounters, sql::kForgetDeletedCounters, sql::kForgetDeletedServers,
                  sql::kRollUpHours, sql::kFinishRound, sql::kLastRound, sql::kPartitions, sql::kTraffic5mOfClient,
                  sql::kTraffic1hOfClient});
    for (std::string_view table : {WendalServer::tableName, Client::tableName}) {
        // texts holds views and owns no characters, so db, which keeps the generated statements,
        // must stay alive until the loop below is done.
        const TableStatements& generated = db->statements(table);
        texts.insert(texts.end(), {generated.create, generated.get, generated.insert, generated.update});
    }
    for (std::string_view text : texts) {
        // PQprepare needs a NUL-terminated string, which a string_view does not promise, hence the
        // copy.
        const std::string statement(text);
        // The empty name is the unnamed statement, which each further prepare replaces, so nothing
        // has to be deallocated. With no parameter types given, the server infers them from the
        // text.
        std::unique_ptr<PGresult, decltype(&PQclear)> res(PQprepare(conn.get(), "", statement.c_str(), 0, nullptr),
                                                          &PQclear);
        EXPECT_EQ(PQresultStatus(res.get()), PGRES_COMMAND_OK) << statement << "\n" << PQresultErrorMessage(res.get());
    }
}

// Unlike a fixture with a ready server, this one starts with empty tables, so each test inserts
// the servers it needs.
class Constraints : public ::testing::Test {
protected:
    TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
};

TEST_F(Constraints, DeletingAServerDeletesItsClients) {
    auto server = makeServer("a");
    ASSERT_TRUE(db->insert(server).ok());
    auto c1 = makeClient(server.id, "2"), c2 = makeClient(server.id, "3");
    ASSERT_TRUE(db->insert(c1, c2).ok());
    // Only the server is deleted by statement; its two clients go through the foreign key's
    // cascade.
    ASSERT_TRUE(db->exec("delete from wendal_servers where id = $1", {std::to_string(server.id)}).ok());
    EXPECT_EQ(*db->selectInt("select count(*) from clients"), 0);
}

TEST_F(Constraints, UniqueColumnsAndRanges) {
    auto a = makeServer("a", 51820);
    ASSERT_TRUE(db->insert(a).ok());

    // The endpoint and the port are unique as a pair: the same endpoint with port 51820 again is
    // refused, with 51821 it is accepted.
    auto sameEndpointAndPort = makeServer("b", 51820);
    sameEndpointAndPort.endpoint = a.endpoint;
    auto sameEndpointOtherPort = makeServer("c", 51821);
    sameEndpointOtherPort.endpoint = a.endpoint;
    auto hugeMtu = makeServer("d", 51822);
    // One more than 2147483647, the largest value of a PostgreSQL integer. The record can hold it,
    // so it is the server that refuses it.
    hugeMtu.mtu = 2147483648LL;

    Status st = db->insert(sameEndpointAndPort);
    ASSERT_FALSE(st.ok());
    ASSERT_NE(databaseError(st.error()), nullptr);
    EXPECT_EQ(databaseError(st.error())->code, kUniqueViolation);
    EXPECT_EQ(databaseError(st.error())->constraintName, "wendal_servers_endpoint_listen_port_key");
    EXPECT_TRUE(db->insert(sameEndpointOtherPort).ok());
    st = db->insert(hugeMtu);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(databaseError(st.error())->code, "22003");  // numeric value out of range

    auto b = makeServer("e", 51830);
    ASSERT_TRUE(db->insert(b).ok());
    auto first = makeClient(a.id, "2");
    ASSERT_TRUE(db->insert(first).ok());
    // Client names and addresses are unique across all servers, not within one. Each of the two
    // records shares exactly one value with the first client, so each refusal comes from a
    // different column.
    auto sameNameOtherServer = makeClient(b.id, "3");
    sameNameOtherServer.name = first.name;
    auto sameAddressOtherServer = makeClient(b.id, "4");
    sameAddressOtherServer.allocatedIp = first.allocatedIp;
    for (Client* c : {&sameNameOtherServer, &sameAddressOtherServer}) {
        st = db->insert(*c);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(databaseError(st.error())->code, kUniqueViolation) << st.error().message;
    }
    // No server has this id, so the foreign key refuses the row.
    auto orphan = makeClient(424242, "5");
    st = db->insert(orphan);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(databaseError(st.error())->code, kForeignKeyViolation);
}

TEST(SetupDatabase, ExistingTableWithoutAColumnIsNotRepaired) {
    TestDatabase tdb;
    tdb.exec("create table clients (id bigserial primary key, name text unique, public_key text, "
             "private_key text, preshared_key text, wendal_server_id bigint, allocated_ip text unique, "
             "enabled boolean)");
    // Preparing succeeds although the existing table lacks allowed_ip: a table that is already
    // there is taken as it stands. The gap shows only later, in statements that name the column.
    auto db = tdb.prepared();
    auto server = makeServer("a");
    ASSERT_TRUE(db->insert(server).ok());
    // Written as plain SQL because db->insert names every column, including the missing one.
    tdb.exec("insert into clients (name, public_key, private_key, preshared_key, wendal_server_id, "
             "allocated_ip, enabled) values ('x', 'p', 'q', '', " + std::to_string(server.id) + ", 'ip', true)");

    auto client = makeClient(server.id, "2");
    Status inserted = db->insert(client);
    ASSERT_FALSE(inserted.ok());
    EXPECT_NE(inserted.error().message.find("allowed_ip"), std::string::npos) << inserted.error().message;
    // The id hardly matters: the server rejects the statement for the unknown column before it
    // looks for a row.
    auto got = db->get<Client>(int64_t{1});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(databaseError(got.error())->code, "42703");  // undefined column

    // "select *" names no column, so it still works, and a field without a matching column keeps
    // its default. The reverse case, a column without a field, is an error.
    auto all = db->select<Client>("select * from clients");
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].allowedIp, "");
    EXPECT_EQ((*all)[0].name, "x");
}

}  // namespace
}  // namespace wendal
