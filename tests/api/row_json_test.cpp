/*
 * Runs each query twice against a prepared test database, once into records and once straight into
 * JSON, and compares the two outcomes. The record path is the reference, so no expected JSON or
 * error text is written down here. The fixture stores a server first because client rows need its
 * id, and the test adds rows with awkward values before it queries.
 */
#include "api/ui/row_json.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

using test::makeClient;
using test::makeServer;

class RowJson : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db->insert(server).ok()); }
    test::TestDatabase tdb;
    // Must stay below tdb: members are built in order of declaration, and this one is made from
    // tdb.
    std::unique_ptr<DbMap> db = tdb.prepared();
    WendalServer server = makeServer("main");
};

// selectJson gives what toJson makes of select's records, or select's error.
template <class T>
void expectJsonOfSelect(DbMap& db, const std::string& sql) {
    SCOPED_TRACE(sql);
    auto records = db.select<T>(sql);
    auto body = apiui::selectJson<T>(db, sql);
    // ASSERT, because the lines below read the value or the error of both results.
    ASSERT_EQ(body.ok(), records.ok());
    if (records.ok()) {
        EXPECT_EQ(*body, toJson(*records));
        return;
    }
    EXPECT_EQ(body.error().message, records.error().message);
}

TEST_F(RowJson, SelectJsonIsTheJsonOfTheSelectedRecords) {
    auto plain = makeClient(server.id, "2", false);
    auto odd = makeClient(server.id, "3");
    // The space after \x01 ends the hex escape, which would otherwise take in the following "a" as
    // a digit.
    odd.name = "<b>\"Zoë\" & \\ \u2028 \x01 a name longer than sixteen bytes";
    odd.presharedKey = std::string(44, '+') + "\t";
    ASSERT_TRUE(db->insert(plain, odd).ok());
    // 65535 is the highest port there is; the 70000 selected further down lies beyond it.
    auto wide = makeServer("wide", 65535);
    ASSERT_TRUE(db->insert(wide).ok());

    for (const char* sql : {
             "select * from clients order by id",
             "select * from clients where false",
             "select name, enabled, id from clients order by id",  // unread fields keep their initial values
             "select id, name as enabled from clients",            // a value that does not fit
             "select id, null::text as name from clients",         // NULL
             "select id, 1 as extra from clients",                 // a column without a field
         })
        expectJsonOfSelect<Client>(*db, sql);
    for (const char* sql : {"select * from wendal_servers order by id", "select id, 70000 as listen_port from wendal_servers"})
        expectJsonOfSelect<WendalServer>(*db, sql);
}

}  // namespace
}  // namespace wendal
