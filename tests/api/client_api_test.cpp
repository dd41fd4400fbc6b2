// The peers of a server through the management API, and the configuration text a
// client's device downloads.
#include "api/ui/handlers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.hpp"
#include "base/json_writer.hpp"
#include "support/fixtures.hpp"

namespace wendal {
namespace {

using test::HttpAnswer;
using test::makeClient;
using test::makeServer;

// The exact body of an error without details, closing newline included. The message goes in
// unescaped, so it must not contain quotes or backslashes.
std::string error(const std::string& message) { return R"({"message":")" + message + "\"}\n"; }
// inner is JSON text and goes in as it stands: "{}" is an empty object, not a string.
std::string error(const std::string& message, const std::string& inner) {
    return R"({"message":")" + message + R"(","innerError":)" + inner + "}\n";
}
// Text that is no number and a number that is too large give the same shape, with Err an empty
// object, so only Num tells the two apart.
std::string atoiError(const std::string& text) { return R"({"Func":"Atoi","Num":")" + text + R"(","Err":{}})"; }

class ClientApi : public test::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // Paths and clients take their server ids from these two objects, so they are built only
        // after this insert. When it fails, the fatal assertion keeps the test body from running.
        ASSERT_TRUE(db.insert(server3, server4).ok());
    }
    std::string clients(const WendalServer& s) const { return "/" + std::to_string(s.id) + "/client"; }
    std::string clientPath(const WendalServer& s, int64_t id) const { return clients(s) + "/" + std::to_string(id); }
    // nullopt means that no row has this id; the outcome of the query itself is unwrapped first by
    // value().
    std::optional<Client> stored(int64_t id) { return db.get<Client>(id).value(); }

    WendalServer server3 = makeServer("three", 51803);
    WendalServer server4 = makeServer("four", 51804);
};

TEST_F(ClientApi, ListIsOrderedByNameAndNeverNull) {
    // A server without clients and a server that does not exist give the same answer, so a caller
    // cannot learn from the list whether the server is there.
    for (const auto& path : {clients(server3), std::string("/424242/client")}) {
        HttpAnswer empty = call("GET", path);
        EXPECT_EQ(empty.status, 200);
        EXPECT_EQ(empty.body, "[]\n") << path;
    }
    // bravo is inserted before alpha, so the order of insertion would fail the comparison below,
    // and the client of server 4 must not appear in the list of server 3.
    Client b = makeClient(server3.id, "2"), a = makeClient(server3.id, "1"), other = makeClient(server4.id, "3");
    b.name = "bravo";
    a.name = "alpha";
    ASSERT_TRUE(db.insert(b, a, other).ok());
    HttpAnswer listed = call("GET", clients(server3));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, toJson(std::vector<Client>{a, b}));

    // The second id has twenty digits, more than a signed 64-bit number can hold. The two ids fail
    // in the database for different reasons, so the loop only asks that some code is given.
    for (const auto& id : {"abc", "99999999999999999999"}) {
        HttpAnswer bad = call("GET", std::string("/") + id + "/client");
        EXPECT_EQ(bad.status, 500);
        EXPECT_EQ(parse(bad.body)["message"], "Error while fetching clients");
        EXPECT_FALSE(parse(bad.body)["innerError"]["Code"].get<std::string>().empty());
    }
}

TEST_F(ClientApi, ReadOneIgnoresTheServerInThePath) {
    Client c = makeClient(server3.id, "5");
    ASSERT_TRUE(db.insert(c).ok());
    // The client belongs to server 3 and is asked for below server 4.
    HttpAnswer found = call("GET", clientPath(server4, c.id));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, toJson(c));  // all nine members, keys included

    // A missing client is a success with the body null here, whereas its configuration text
    // answers 404.
    HttpAnswer missing = call("GET", clientPath(server3, 999999));
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, "null\n");

    // 22P02 is PostgreSQL's code for text that does not parse as the column's type: on this route
    // the id is refused by the database, while create reports a bad server id as an Atoi error.
    HttpAnswer bad = call("GET", clients(server3) + "/abc");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(parse(bad.body)["message"], "Error while fetching client");
    EXPECT_EQ(parse(bad.body)["innerError"]["Code"], "22P02");
}

TEST_F(ClientApi, CreateTakesTheServerFromThePath) {
    HttpAnswer created = call("POST", clients(server4),
                              R"({"id":5000,"name":"phone","wendalServerId":9,"allocatedIp":"10.8.0.2/32","enabled":true})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto rows = db.select<Client>("select * from clients");
    ASSERT_EQ(rows->size(), 1u);
    // Members the request left out keep the defaults of a new Client, so the comparison below also
    // shows that nothing else was filled in.
    Client expected;
    expected.id = rows->front().id;
    expected.name = "phone";
    expected.wendalServerId = server4.id;
    expected.allocatedIp = "10.8.0.2/32";
    expected.enabled = true;
    // Neither the id 5000 nor the server id 9 from the body may be used: the row gets an id of its
    // own and the server of the path.
    EXPECT_NE(expected.id, 5000);
    EXPECT_EQ(rows->front(), expected);
    EXPECT_EQ(created.body, toJson(expected));
    // Empty members are written out too: the request named five, the answer holds all nine.
    EXPECT_EQ(parse(created.body).size(), 9u);

    auto pushes = listener.requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].target, pushPath(server4.id));
    // A new client is pushed to the config listener only; Quorvel hears of updates.
    EXPECT_TRUE(quorvel.requests().empty());
}

TEST_F(ClientApi, CreateRefusalsStoreAndPushNothing) {
    // This row gives the last two cases a name and an address to collide with. It belongs to
    // server 3 and they post to server 4, so both values have to be unique across servers.
    Client existing = makeClient(server3.id, "9");
    ASSERT_TRUE(db.insert(existing).ok());
    constexpr const char* kFailed = "Error while creating client";
    struct Case {
        std::string path, body;
        std::string answer;    // exact, or "" for a database failure
        std::string sqlState;
    };
    // Offset counts the bytes up to the end of the wrong value: {"enabled":"yes" is 16 long. An
    // enabled client needs an address, and blanks do not count as one. 23503 is a foreign key
    // without its row, here the server 424242, and 23505 a duplicate of a unique value.
    for (const auto& c : std::vector<Case>{
             {"/abc/client", "{}", error(kFailed, atoiError("abc")), ""},
             {"/18446744073709551616/client", "{}", error(kFailed, atoiError("18446744073709551616")), ""},
             {clients(server3), "", error(kFailed, "{}"), ""},
             {clients(server3), R"({"enabled":"yes"})",
              error(kFailed, R"({"Value":"string","Type":{},"Offset":16,"Struct":"Client","Field":"enabled"})"), ""},
             // wg-quick would refuse the server's file with this peer in it.
             {clients(server3), R"({"name":"bare","enabled":true})", error(kFailed, "{}"), ""},
             {clients(server3), R"({"name":"bare","enabled":true,"allocatedIp":"  "})", error(kFailed, "{}"), ""},
             {"/424242/client", R"({"name":"orphan","allocatedIp":"10.9.9.9/32"})", "", "23503"},
             {clients(server4), R"({"name":")" + existing.name + R"(","allocatedIp":"10.9.9.8/32"})", "", "23505"},
             {clients(server4), R"({"name":"fresh","allocatedIp":")" + existing.allocatedIp + "\"}", "", "23505"},
         }) {
        HttpAnswer answer = call("POST", c.path, c.body);
        EXPECT_EQ(answer.status, 500) << c.path << " " << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer) << c.body;
            // For database failures only the message and the SQLSTATE are compared, not the rest
            // of the details.
            continue;
        }
        EXPECT_EQ(parse(answer.body)["message"], kFailed);
        EXPECT_EQ(parse(answer.body)["innerError"]["Code"], c.sqlState) << c.body;
    }
    // The one client left is the row inserted at the start.
    EXPECT_EQ(count("clients"), 1);
    EXPECT_TRUE(listener.requests().empty());
}

TEST_F(ClientApi, CreateWhosePushFailsKeepsTheClient) {
    listener.answerWith(401);
    // The client is not enabled, which is why it may lack an address. It is stored before the
    // push, so the 500 does not mean that nothing was created: sending the same request again
    // would run into the unique name.
    HttpAnswer answer = call("POST", clients(server3), R"({"name":"kept"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, error("Failed to write wireguard config", "{}"));
    EXPECT_EQ(count("clients"), 1);
}

class ClientUpdate : public ClientApi {
protected:
    void SetUp() override {
        ClientApi::SetUp();
        // The members are built before any server has its id, so they start with server 0 and get
        // the real one here, ahead of the insert.
        client.wendalServerId = bystander.wendalServerId = server3.id;
        ASSERT_TRUE(db.insert(client, bystander).ok());
    }
    // The body has no keys and no allowed IPs. An update replaces the whole record, so what is
    // missing here ends up empty instead of keeping its stored value.
    std::string body(const std::string& name, int64_t id) const {
        return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","allocatedIp":"10.8.0.12/32","enabled":true})";
    }
    Client client = makeClient(0, "12");
    Client bystander = makeClient(0, "13");
};

TEST_F(ClientUpdate, BodyIdNamesTheClientAndThePathNamesItsServer) {
    // The path names the bystander; the body names the client, which moves to server 4.
    HttpAnswer answer = call("PUT", clientPath(server4, bystander.id), body("moved", client.id));
    ASSERT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(answer.body, "");
    Client expected;
    expected.id = client.id;
    expected.name = "moved";
    expected.wendalServerId = server4.id;
    expected.allocatedIp = "10.8.0.12/32";
    expected.enabled = true;
    EXPECT_EQ(stored(client.id), expected);  // keys missing from the body are now empty
    EXPECT_EQ(stored(bystander.id), bystander);

    // The new server gets the peer and the former one loses it.
    auto pushes = listener.requests();
    // The request does not mention server 3, so the former server can only come from the stored
    // row, which has to be read before the update overwrites it. The new server is pushed first.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].target, pushPath(server4.id));
    EXPECT_EQ(pushes[1].target, pushPath(server3.id));
    auto notes = quorvel.requests();
    // Two servers are pushed but Quorvel gets a single note, which names the new server.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].target, "/api/wendal/config/change");
    EXPECT_EQ(notes[0].authorization, std::string("Bearer ") + test::kQuorvelToken);
    EXPECT_EQ(notes[0].body, R"({"wendalServerId":)" + std::to_string(server4.id) + R"(,"wendalClientId":)" +
                                 std::to_string(client.id) + "}\n");
}

TEST_F(ClientUpdate, RefusalsLeaveTheClientAlone) {
    constexpr const char* kFailed = "Error while updating client";
    struct Case {
        std::string path, body;
        int status;
        std::string answer;  // exact, or "" to check only the message
    };
    const std::string path = clientPath(server3, client.id);
    // Leading whitespace must not hide a null body. As in create, enabling a client without an
    // address is refused, and Offset 10 is the length of {"id":"12". Unlike create, a database
    // failure here gives the message alone, with no innerError.
    for (const auto& c : std::vector<Case>{
             {path, "null", 500, ""},
             {path, "\n null", 500, ""},
             {path, "", 500, error(kFailed, "{}")},
             {path, R"({"id":)" + std::to_string(client.id) + R"(,"enabled":true})", 500, error(kFailed, "{}")},
             {path, R"({"id":"12"})", 500,
              error(kFailed, R"({"Value":"string","Type":{},"Offset":10,"Struct":"Client","Field":"id"})")},
             {"/abc/client/1", body("x", client.id), 500, error(kFailed, atoiError("abc"))},
             // Failures at the database carry no details.
             {"/424242/client/1", body("x", client.id), 500, error(kFailed)},
             {path, body(bystander.name, client.id), 500, error(kFailed)},
             // No client has that id: nothing changed, nothing to push.
             {path, body("ghost", 999999), 404, error(kFailed)},
         }) {
        HttpAnswer answer = call("PUT", c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer) << c.body;
        }
        EXPECT_EQ(parse(answer.body)["message"], kFailed);
    }
    // The whole record is compared, so a partly applied update would show as well; the count shows
    // that the unknown id was not inserted as a new client.
    EXPECT_EQ(stored(client.id), client);
    EXPECT_EQ(count("clients"), 2);
    EXPECT_TRUE(listener.requests().empty());
    EXPECT_TRUE(quorvel.requests().empty());
}

TEST_F(ClientUpdate, FailuresAfterTheStoreKeepTheChange) {
    struct Case {
        int listenerStatus, quorvelStatus, status;
        std::string message;
        size_t notifications;
    };
    int round = 0;
    // The listener comes first: when it refuses, Quorvel is not called at all, hence 0
    // notifications. When Quorvel refuses, the push has already gone out. The last row, where both
    // accept, shows that the earlier failures leave nothing behind that blocks an update.
    for (const auto& c : std::vector<Case>{
             {500, 202, 500, "Failed to write wireguard config", 0},
             {204, 204, 500, "Failed to notify quorvel", 1},  // a client change must be answered 202
             {204, 500, 500, "Failed to notify quorvel", 1},
             {204, 202, 204, "", 1},
         }) {
        listener.answerWith(c.listenerStatus);
        quorvel.answerWith(c.quorvelStatus);
        listener.clear();
        quorvel.clear();
        // A new name in each round proves that the stored name was written by this round's request
        // and not by an earlier one.
        std::string name = "name " + std::to_string(++round);
        HttpAnswer answer = call("PUT", clientPath(server3, client.id), body(name, client.id));
        EXPECT_EQ(answer.status, c.status) << name;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.body, error(c.message, "{}")) << name;
        }
        EXPECT_EQ(stored(client.id)->name, name);
        // The path names the server the client already has, so there is one push, not the two of a
        // move.
        EXPECT_EQ(listener.requests().size(), 1u);
        EXPECT_EQ(quorvel.requests().size(), c.notifications) << name;
    }
}

// The peer leaves the interface it is configured on: its own server is pushed, and the
// path's server as well where that is another one.
TEST_F(ClientApi, DeletePushesTheClientsServerAndThePathsServer) {
    struct Case {
        std::string name;
        // A function, because the client is inserted anew in each round and its id is known only
        // then.
        std::function<std::string(int64_t clientId)> path;
        int listenerStatus, status;
        std::string answer;  // exact, or "" to check the database failure below
        // In the order of the pushes: the client's own server, then the path's.
        std::vector<int64_t> pushed;
        bool clientKept;
    };
    auto below = [this](const WendalServer& s) { return [this, s](int64_t id) { return clientPath(s, id); }; };
    auto fixed = [](std::string path) { return [path](int64_t) { return path; }; };
    // A refused push ends the request before the second server is reached, yet the client stays
    // deleted. Deleting an unknown client succeeds and still pushes the path's server, while an
    // unknown server answers 404 and leaves the client alone.
    for (const auto& k : std::vector<Case>{
             {"below another server", below(server4), 204, 204, "", {server3.id, server4.id}, false},
             {"below its own server", below(server3), 204, 204, "", {server3.id}, false},
             {"push refused", below(server4), 500, 500, error("Failed to write wireguard config", "{}"), {server3.id}, false},
             {"no such client", fixed(clientPath(server4, 999999)), 204, 204, "", {server4.id}, true},
             {"no such server", [](int64_t id) { return "/424242/client/" + std::to_string(id); }, 204, 404,
              error("Error while deleting client"), {}, true},
             {"client id not a number", fixed(clients(server3) + "/abc"), 204, 500, "", {}, true},
             {"server id not a number", fixed("/abc/client/1"), 204, 500, "", {}, true},
         }) {
        SCOPED_TRACE(k.name);
        // Rounds whose delete is refused leave their client behind; each round starts with exactly
        // one.
        ASSERT_TRUE(db.exec("delete from clients").ok());
        Client c = makeClient(server3.id, "30");
        ASSERT_TRUE(db.insert(c).ok());
        listener.answerWith(k.listenerStatus);
        listener.clear();
        HttpAnswer answer = call("DELETE", k.path(c.id));
        EXPECT_EQ(answer.status, k.status);
        // An empty answer has two meanings: with 204 the body must be empty, with 500 the failure
        // comes from the database and is checked by its code.
        if (k.status != 500 || !k.answer.empty()) {
            EXPECT_EQ(answer.body, k.answer);
        } else {
            EXPECT_EQ(parse(answer.body)["message"], "Error while deleting client");
            EXPECT_EQ(parse(answer.body)["innerError"]["Code"], "22P02");
        }
        std::vector<std::string> targets;
        for (const auto& push : listener.requests()) targets.push_back(push.method + " " + push.target);
        std::vector<std::string> expected;
        for (int64_t id : k.pushed) expected.push_back("PUT " + pushPath(id));
        EXPECT_EQ(targets, expected);
        EXPECT_EQ(stored(c.id).has_value(), k.clientKept);
    }
    EXPECT_TRUE(quorvel.requests().empty());
}

class ClientConfig : public ClientApi {
protected:
    // Asks below server 4 whatever server the client has. Only the body comes back, so a failed
    // request shows up as a text that does not match.
    std::string configOf(const Client& c) { return call("GET", clientPath(server4, c.id) + "/config").body; }
};

TEST_F(ClientConfig, TextForTheClientsDevice) {
    WendalServer s = makeServer("cfg", 51820);
    s.endpoint = "192.0.2.10";
    s.mtu = 1420;
    s.persistentKeepalive = 25;
    // The signs in this key and in the private key below would change under URL, JSON or HTML
    // escaping; the device needs them exactly as stored.
    s.publicKey = "server+pub/key=";
    ASSERT_TRUE(db.insert(s).ok());
    Client c = makeClient(s.id, "2");
    c.allocatedIp = "10.8.0.2/32";
    c.allowedIp = "0.0.0.0/0";
    c.privateKey = "client<&>priv=";
    c.presharedKey = "psk=";
    ASSERT_TRUE(db.insert(c).ok());

    // Asked below another server: the client's own server is used.
    HttpAnswer answer = call("GET", clientPath(server3, c.id) + "/config");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "application/json");  // plain text all the same
    // [Interface] describes the client and [Peer] the server, so the public key, endpoint and
    // keepalive come from the server's row, the preshared key and allowed IPs from the client's.
    // The text ends without a newline.
    EXPECT_EQ(answer.body,
              "[Interface]\nAddress = 10.8.0.2/32\nPrivateKey = client<&>priv=\nMTU = 1420\n\n"
              "[Peer]\nPublicKey = server+pub/key=\nPresharedKey = psk=\nAllowedIPs = 0.0.0.0/0\n"
              "Endpoint = 192.0.2.10:51820\nPersistentKeepalive = 25");

    s.mtu = 0;
    s.persistentKeepalive = 0;
    s.listenPort = 0;
    ASSERT_TRUE(db.update(s).ok());
    c.presharedKey = "";
    ASSERT_TRUE(db.update(c).ok());
    // wg refuses "PresharedKey =" with nothing after it, and wg-quick an MTU of 0: those
    // lines are left out; numbers other than the MTU stay as they are.
    EXPECT_EQ(configOf(c),
              "[Interface]\nAddress = 10.8.0.2/32\nPrivateKey = client<&>priv=\n\n"
              "[Peer]\nPublicKey = server+pub/key=\nAllowedIPs = 0.0.0.0/0\n"
              "Endpoint = 192.0.2.10:0\nPersistentKeepalive = 0");

    s.endpoint = "";
    ASSERT_TRUE(db.update(s).ok());
    c.privateKey = "";
    c.allowedIp = "";
    ASSERT_TRUE(db.update(c).ok());
    // Without a host the whole Endpoint line goes, port included, and the empty private key and
    // allowed IPs take their lines with them. The keepalive of 0 stays.
    EXPECT_EQ(configOf(c), "[Interface]\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = server+pub/key=\nPersistentKeepalive = 0");
}

TEST_F(ClientConfig, RefusedWhenMissingOrWhenAValueWouldAddLines) {
    constexpr const char* kFailed = "Error while fetching client config";
    HttpAnswer missing = call("GET", clients(server3) + "/999999/config");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error(kFailed));

    // 22003 is PostgreSQL's code for a number out of range, which twenty nines are for a 64-bit
    // id; "abc" would give 22P02.
    HttpAnswer bad = call("GET", clients(server3) + "/99999999999999999999/config");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(parse(bad.body)["innerError"]["Code"], "22003");

    // wg-quick runs PostUp lines; stored text must not be able to add one.
    Client c = makeClient(server3.id, "40");
    c.allowedIp = "0.0.0.0/0\nPostUp = touch /tmp/owned";
    ASSERT_TRUE(db.insert(c).ok());
    HttpAnswer injected = call("GET", clientPath(server3, c.id) + "/config");
    EXPECT_EQ(injected.status, 500);
    EXPECT_EQ(injected.body, error(kFailed, "{}"));
    WendalServer s = server3;
    // A carriage return counts as a line break too, and the server's values are checked like the
    // client's. The client's allowed IPs are put right below, so that the endpoint alone causes
    // the refusal.
    s.endpoint = "vpn.example.org\rPostUp = x";
    c.allowedIp = "0.0.0.0/0";
    ASSERT_TRUE(db.update(s, c).ok());
    EXPECT_EQ(call("GET", clientPath(server3, c.id) + "/config").status, 500);
}

// Two `serve` processes share nothing but the database: what one stores the other serves.
TEST_F(ClientApi, TwoInstancesOnOneDatabase) {
    test::ApiInstance second{tdb.prepared(), outgoing()};
    HttpAnswer created = second.call("POST", clients(server3), R"({"name":"shared","allocatedIp":"10.8.0.50/32"})");
    ASSERT_EQ(created.status, 201) << created.body;
    int64_t id = parse(created.body)["id"];
    HttpAnswer read = call("GET", clientPath(server3, id));
    EXPECT_EQ(read.body, created.body);
    ASSERT_EQ(call("DELETE", clientPath(server3, id)).status, 204);
    EXPECT_EQ(second.call("GET", clients(server3)).body, "[]\n");
}

}  // namespace
}  // namespace wendal
