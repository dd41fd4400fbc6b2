// Taking over a wireguard-ui installation's clients with `import <dir>`.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include "database/db_map.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

namespace fs = std::filesystem;

// Runs the import command as a separate process over a directory of client JSON files, then checks
// its exit code, log, stored rows, configuration file and device. A test fills clientsDir, calls
// runImport, which points the process at the test's own database, and reads the rows back with
// storedClients. Together the tests fix the order of an import: files are read and checked first,
// clients are stored next, and the configuration is written last.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(clientsDir); }

    // The temporary stream closes at the end of the statement, so the file is complete before an
    // import can read it.
    void writeClient(const std::string& file, const std::string& json) { std::ofstream(clientsDir / file) << json; }

    // The ips text is pasted in as raw JSON, so callers pass a bracketed array or null, and name
    // must need no escaping. Each call generates a new public key, which keeps clients from
    // clashing on it. The private key is derived from the name: "alice" gives "priv-alice".
    std::string clientJson(const std::string& name, const std::string& ips, bool enabled = false) {
        return R"({"id":"x","private_key":"priv-)" + name + R"(","public_key":")" + test::generateKeyPair().publicKey +
               R"(","preshared_key":"","name":")" + name + R"(","email":"","allocated_ips":)" + ips +
               R"(,"allowed_ips":["0.0.0.0/0","::/0"],"enabled":)" + (enabled ? "true" : "false") +
               R"(,"created_at":"2024-01-01T00:00:00Z"})";
    }

    // The args hold the whole argument list including the command word, which lets a test leave
    // out the directory.
    test::ProcessResult runImport(std::vector<std::string> args) {
        return test::runProduct({std::move(args), host.environment(tdb.url()), host.workDir.string()});
    }

    // The log lines without their date and time.
    static std::vector<std::string> messages(const std::string& err) {
        std::vector<std::string> out;
        // The pattern has to match the whole line. A stamped line ending in "Importing done!"
        // yields just that text, while a line of another shape is kept with the UNFORMATTED
        // prefix, so it breaks the comparison instead of vanishing.
        std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
        std::istringstream in(err);
        std::string l;
        std::smatch m;
        while (std::getline(in, l)) out.push_back(std::regex_match(l, m, line) ? m[1].str() : "UNFORMATTED: " + l);
        return out;
    }

    std::vector<Client> storedClients() {
        // Sorting by name gives the tests fixed positions, such as alice at 0 and bob at 1. A
        // failed query is reported with EXPECT because ASSERT cannot be used in a function that
        // returns a value; the empty result alone would look like an empty table.
        auto all = db->select<Client>("select * from clients order by name");
        EXPECT_TRUE(all.ok());
        return all.ok() ? *all : std::vector<Client>{};
    }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    fs::path clientsDir = host.workDir / "clients";
};

TEST_F(ImportTest, StoresEveryFileAsAnEnabledClientAndAppliesTheServer) {
    // Alice's file says disabled and bob's says enabled, yet both must be stored as enabled.
    writeClient("a.json", clientJson("alice", "[\"" + host.net + "2/32\",\"" + host.net6 + "2/128\"]"));
    writeClient("b.json", clientJson("bob", "[\"" + host.net + "3/32\"]", true) + "\ntrailing text is ignored");
    // The subdirectory counts as an entry but not as a client: two files and one directory give
    // "Found 3 files" and then "Importing 2 clients...".
    fs::create_directories(clientsDir / "wg0");

    auto r = runImport({"import", clientsDir.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{
                                   "Preparing the database", "Importing clients...",
                                   "Found 3 files in directory " + clientsDir.string(), "Importing 2 clients...",
                                   "Write new config file...", "Importing done!"}));

    auto clients = storedClients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].name, "alice");
    // A JSON list is stored as one text, its elements joined by commas without spaces and in the
    // order of the file.
    EXPECT_EQ(clients[0].allocatedIp, host.net + "2/32," + host.net6 + "2/128");
    EXPECT_EQ(clients[0].allowedIp, "0.0.0.0/0,::/0");
    EXPECT_EQ(clients[0].privateKey, "priv-alice");
    for (const auto& c : clients) {
        EXPECT_TRUE(c.enabled);
        EXPECT_EQ(c.wendalServerId, host.server.id);
    }
    EXPECT_NE(host.readConfigFile().find("PublicKey = " + clients[0].publicKey), std::string::npos);
    EXPECT_EQ(host.standin.calls().size(), 2u);  // enable and start
    EXPECT_EQ(host.devicePeers(), (std::map<std::string, std::string>{
                                      {clients[0].publicKey, host.net + "2/32," + host.net6 + "2/128"},
                                      {clients[1].publicKey, host.net + "3/32"}}));

    // A second run stops at the first duplicate and leaves the first run's clients alone.
    auto again = runImport({"import", clientsDir.string()});
    EXPECT_EQ(again.exitCode, 2);
    // 23505 is PostgreSQL's code for a unique violation. The files are unchanged, so the second
    // run brings the same keys and addresses as the first.
    EXPECT_NE(again.err.find("SQLSTATE 23505"), std::string::npos) << again.err;
    EXPECT_EQ(storedClients(), clients);
}

TEST_F(ImportTest, MissingAddressListsGiveEmptyText) {
    // Carol's allocated_ips is null, while dave's file has no allowed_ips at all; both forms must
    // end as empty text. Sorted by name, carol is at 0 and dave at 1.
    writeClient("c.json", clientJson("carol", "null"));
    // Addresses are unique, so only one client can go without. The key is a real one: the
    // import starts the interface from the file, and wg-quick refuses a malformed key.
    writeClient("d.json", R"({"name":"dave","allocated_ips":[")" + host.net + R"(4/32"],"public_key":")" +
                              test::generateKeyPair().publicKey + R"("})");
    auto r = runImport({"import", clientsDir.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto clients = storedClients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].allocatedIp, "");
    EXPECT_EQ(clients[1].allowedIp, "");
}

TEST_F(ImportTest, EmptyDirectoryStillWritesTheServer) {
    // The trailing slash checks that the directory is accepted in that form too. The log check
    // below stops before the directory name, so it does not depend on how the slash is printed.
    auto r = runImport({"import", clientsDir.string() + "/"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Found 0 files in directory"), std::string::npos);
    EXPECT_NE(r.err.find("Importing 0 clients..."), std::string::npos);
    EXPECT_TRUE(fs::exists(host.configFile()));
}

// Only regular files of a sensible size are read, and a value PostgreSQL cannot hold is
// refused whole: each stops the import, naming the file, before anything is stored.
TEST_F(ImportTest, EntriesThatAreNoClientFilesStopBeforeAnythingIsStored) {
    struct Case {
        std::string name;
        // Creates the bad entry at the path it is given; expected is a part of the error text that
        // must name the reason.
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    // The "zero" entry is a symbolic link, so reporting a character device means judging the
    // link's target, not the link itself.
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is a FIFO"},
        {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "it is a character device"},
        {"socket",
         [](const fs::path& p) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // The address is zero-initialised and at most one byte less than its size is copied,
             // so the path stays terminated.
             std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
             // Binding creates the socket's entry in the directory, and closing the descriptor
             // does not remove it, so the import finds it there.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         },
         "it is a socket"},
        {"huge",
         [](const fs::path& p) {
             // 2 << 20 is 2,097,152 characters, twice the 1 MiB limit. The text is well-formed
             // JSON, so its size is what has to stop it.
             std::ofstream(p) << R"({"name":"huge","allowed_ips":[")" << std::string(2 << 20, '1') << R"("]})";
         },
         "larger than 1 MiB"},
        {"nul", [](const fs::path& p) { std::ofstream(p) << R"({"name":"nul\u0000x"})"; }, "NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so an entry left by the previous case cannot
        // cause the failure.
        fs::remove_all(clientsDir);
        fs::create_directories(clientsDir);
        // A good file sorted first: it must not be stored either.
        writeClient("a.json", clientJson("alice", "[]"));
        c.make(clientsDir / ("b-" + c.name));
        auto start = std::chrono::steady_clock::now();
        auto r = runImport({"import", clientsDir.string()});
        // A plain read could stall here: opening a FIFO waits for a writer, and /dev/zero never
        // ends. The bound requires the import to turn such entries down promptly.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find((clientsDir / ("b-" + c.name)).string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_TRUE(storedClients().empty());
    }
}

TEST_F(ImportTest, FailuresStopBeforeTheConfigurationIsWritten) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string file;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"no directory argument", {"import"}, "", "directory"},
        {"directory missing", {"import", (clientsDir / "nope").string()}, "", "cannot list"},
        {"empty file", {"import", clientsDir.string()}, "", "unexpected end of JSON input"},
        {"not json", {"import", clientsDir.string()}, "<xml/>", "invalid character"},
        {"wrong type", {"import", clientsDir.string()}, R"({"name": 5})", "wireguardClient.name"},
    };
    for (const auto& c : cases) {
        fs::remove_all(clientsDir);
        fs::create_directories(clientsDir);
        // The first two cases are recognised by their names, so renaming them means changing this
        // condition. For the others an empty file text still creates x.json, with zero bytes,
        // which is what the "empty file" case needs.
        if (c.name != "no directory argument" && c.name != "directory missing") writeClient("x.json", c.file);
        auto r = runImport(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.name;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("Write new config file..."), std::string::npos) << c.name;
    }
    // One check after the loop is enough, because nothing in the loop clears the table or removes
    // the configuration file: a trace left by one of the cases would still be here.
    EXPECT_TRUE(storedClients().empty());
    EXPECT_FALSE(fs::exists(host.configFile()));

    // The file written next is valid, so the missing server row is what makes this import fail.
    // This step comes last because it takes away the server that the rest of the test leaves in
    // place.
    ASSERT_TRUE(db->exec("delete from wendal_servers").ok());
    writeClient("y.json", clientJson("carol", "[]"));
    auto noServer = runImport({"import", clientsDir.string()});
    EXPECT_EQ(noServer.exitCode, 2);
    EXPECT_NE(noServer.err.find("no rows in result set"), std::string::npos) << noServer.err;
}

}  // namespace
}  // namespace wendal
