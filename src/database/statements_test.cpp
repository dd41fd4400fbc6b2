/*
 * Compares the SQL generated for two record types with the full expected text, so a change in
 * column order, spacing, quoting or parameter numbering fails here. Each test builds one set of
 * statements and checks its create, get, insert and update strings. No database is involved: the
 * strings are compared, not run.
 */
#include "database/statements.hpp"

#include "database/records.hpp"

#include <gtest/gtest.h>

namespace wendal {
namespace {

TEST(TableStatements, ServersAreGeneratedExactly) {
    // The argument is a list of column groups. Its one group becomes the closing unique clause, so
    // two servers may share an endpoint or a port but not both.
    auto s = buildTableStatements<WendalServer>({{"endpoint", "listen_port"}});
    EXPECT_EQ(s.create,
              "create table if not exists \"wendal_servers\" (\"id\" bigserial not null primary key , "
              "\"endpoint\" text, \"mtu\" integer, \"persistent_keep_alive\" integer, "
              "\"wireguard_interface\" text unique, \"listen_port\" integer, \"address\" text unique, "
              "\"public_key\" text, \"private_key\" text, \"name\" text unique, "
              "unique (\"endpoint\", \"listen_port\")) ;");
    EXPECT_EQ(s.get,
              "select \"id\",\"endpoint\",\"mtu\",\"persistent_keep_alive\",\"wireguard_interface\","
              "\"listen_port\",\"address\",\"public_key\",\"private_key\",\"name\" from \"wendal_servers\" "
              "where \"id\"=$1;");
    // The id takes the keyword default, so its sequence supplies it and numbering starts at the
    // second column: ten columns, nine parameters. The returning clause hands the new id back.
    EXPECT_EQ(s.insert,
              "insert into \"wendal_servers\" (\"id\",\"endpoint\",\"mtu\",\"persistent_keep_alive\","
              "\"wireguard_interface\",\"listen_port\",\"address\",\"public_key\",\"private_key\",\"name\") "
              "values (default,$1,$2,$3,$4,$5,$6,$7,$8,$9) returning \"id\";");
    // The values keep the insert's numbers, $1 to $9, and the id follows as $10.
    EXPECT_EQ(s.update,
              "update \"wendal_servers\" set \"endpoint\"=$1, \"mtu\"=$2, \"persistent_keep_alive\"=$3, "
              "\"wireguard_interface\"=$4, \"listen_port\"=$5, \"address\"=$6, \"public_key\"=$7, "
              "\"private_key\"=$8, \"name\"=$9 where \"id\"=$10;");
}

TEST(TableStatements, ClientsAreGeneratedExactly) {
    // Without groups the table gets no closing unique clause; name and allocated_ip are still
    // unique one by one.
    auto s = buildTableStatements<Client>();
    EXPECT_EQ(s.create,
              "create table if not exists \"clients\" (\"id\" bigserial not null primary key , "
              "\"name\" text unique, \"public_key\" text, \"private_key\" text, \"preshared_key\" text, "
              "\"wendal_server_id\" bigint, \"allocated_ip\" text unique, \"allowed_ip\" text, "
              "\"enabled\" boolean) ;");
    EXPECT_EQ(s.get,
              "select \"id\",\"name\",\"public_key\",\"private_key\",\"preshared_key\",\"wendal_server_id\","
              "\"allocated_ip\",\"allowed_ip\",\"enabled\" from \"clients\" where \"id\"=$1;");
    EXPECT_EQ(s.insert,
              "insert into \"clients\" (\"id\",\"name\",\"public_key\",\"private_key\",\"preshared_key\","
              "\"wendal_server_id\",\"allocated_ip\",\"allowed_ip\",\"enabled\") "
              "values (default,$1,$2,$3,$4,$5,$6,$7,$8) returning \"id\";");
    // Same pattern with eight values: the id comes last, as $9.
    EXPECT_EQ(s.update,
              "update \"clients\" set \"name\"=$1, \"public_key\"=$2, \"private_key\"=$3, \"preshared_key\"=$4, "
              "\"wendal_server_id\"=$5, \"allocated_ip\"=$6, \"allowed_ip\"=$7, \"enabled\"=$8 where \"id\"=$9;");
}

}  // namespace
}  // namespace wendal
