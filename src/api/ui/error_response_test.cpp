/*
 * Checks the exact bytes of error bodies. The helpers produce one error of each kind, by a real
 * failed read or by filling in the detail by hand, and the table pairs each with the "innerError"
 * object its detail should write.
 */
#include "api/ui/error_response.hpp"

#include <gtest/gtest.h>

#include "api/ui/path_id.hpp"
#include "base/json_reader.hpp"
#include "database/database_error.hpp"
#include "database/records.hpp"
#include "http/client.hpp"

namespace wendal::apiui {
namespace {

// Reads the body into a WendalServer and returns the error. A read that unexpectedly succeeds is
// recorded as a test failure, and a substitute error is returned because a successful Status has
// none to give.
Error readFailure(std::string_view body) {
    WendalServer server;
    Status read = readJson(body, server);
    EXPECT_FALSE(read.ok()) << body;
    return read ? Error("read did not fail") : read.error();
}

// Nests a transport error inside a request error. The expected JSON shows the inner one as
// "Err":{}, so neither its code 7 nor its text reaches the body.
Error requestFailure() {
    auto transport = std::make_shared<http::TransportError>();
    transport->code = 7;
    auto detail = std::make_shared<http::RequestError>();
    detail->op = "Put";
    detail->url = "http://127.0.0.1:1/api/config/7";
    detail->err = Error("Failed to connect", transport);
    return Error("Put \"http://127.0.0.1:1/api/config/7\": Failed to connect", detail);
}

// Position and line are set as text but expected as the numbers 12 and 664. Fields left unset
// here, such as the hint, must still appear, as "" or 0. The two severities differ to show that
// each lands under its own key.
Error databaseFailure() {
    auto d = std::make_shared<DatabaseError>();
    d->severity = "FEHLER";
    d->severityNonlocalized = "ERROR";
    d->code = "23505";
    d->message = "duplicate key value violates unique constraint \"wendal_servers_name_key\"";
    d->detail = "Key (name)=(a) already exists.";
    d->position = "12";
    d->schemaName = "public";
    d->tableName = "wendal_servers";
    d->constraintName = "wendal_servers_name_key";
    d->file = "nbtinsert.c";
    d->line = "664";
    d->routine = "_bt_check_unique";
    return Error(d->message, d);
}

TEST(ErrorResponse, InnerErrorOfEveryKind) {
    struct Case {
        const char* name;
        Error error;
        std::string inner;
    };
    // Offsets count bytes from 1. In {"mtu":1,x the stray x is byte 10; the wrongly typed "1" ends
    // at byte 21; for [1] the offset is 1, at the bracket. A body that just stops has no offset to
    // show and gives {}.
    const Case cases[] = {
        {"postgres", databaseFailure(),
         R"({"Severity":"FEHLER","SeverityUnlocalized":"ERROR","Code":"23505","Message":"duplicate key value )"
         R"(violates unique constraint \"wendal_servers_name_key\"","Detail":"Key (name)=(a) already exists.",)"
         R"("Hint":"","Position":12,"InternalPosition":0,"InternalQuery":"","Where":"","SchemaName":"public",)"
         R"("TableName":"wendal_servers","ColumnName":"","DataTypeName":"","ConstraintName":"wendal_servers_name_key",)"
         R"("File":"nbtinsert.c","Line":664,"Routine":"_bt_check_unique"})"},
        {"atoi", parseId("7x").error(), R"({"Func":"Atoi","Num":"7x","Err":{}})"},
        {"json syntax", readFailure(R"({"mtu":1,x)"), R"({"Offset":10})"},
        {"end of body", readFailure(R"({"mtu":1,)"), "{}"},
        {"empty body", readFailure(""), "{}"},
        {"json type", readFailure(R"({"name":"a","mtu":"1"})"),
         R"({"Value":"string","Type":{},"Offset":21,"Struct":"WendalServer","Field":"mtu"})"},
        {"json top level", readFailure("[1]"),
         R"({"Value":"array","Type":{},"Offset":1,"Struct":"","Field":""})"},
        {"request", requestFailure(), R"({"Op":"Put","URL":"http://127.0.0.1:1/api/config/7","Err":{}})"},
        {"text only", Error("unexpected status code: 200"), "{}"},
    };
    for (const auto& c : cases) {
        http::Response r = errorResponse(http::StatusCode::internal_server_error, "Failed <x>", &c.error);
        EXPECT_EQ(r.result_int(), 500) << c.name;
        EXPECT_EQ(r[http::Field::content_type], "application/json") << c.name;
        EXPECT_EQ(r.body(), R"({"message":"Failed \u003cx\u003e","innerError":)" + c.inner + "}\n") << c.name;
    }
}

// The whole body is compared, so an "innerError" that was null or {} would fail here too.
TEST(ErrorResponse, NoInnerErrorLeavesTheKeyOut) {
    http::Response r = errorResponse(http::StatusCode::conflict, "Server has clients");
    EXPECT_EQ(r.result_int(), 409);
    EXPECT_EQ(r.body(), "{\"message\":\"Server has clients\"}\n");
}

}  // namespace
}  // namespace wendal::apiui
