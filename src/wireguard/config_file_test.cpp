/*
 * Checks the rendered text, the refused values, the path rule and the replacement of a file on
 * disk. The text cases compare whole files against a header that repeats exampleServer's values,
 * so an added or lost line break fails them. The replacement test works in a temporary directory
 * of its own, sets the process's umask, and gives a file to another owner, which needs a process
 * with that right, such as root.
 */
#include "wireguard/config_file.hpp"

#include <gtest/gtest.h>

#include "base/quote.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wendal::wireguard {
namespace {

// mtu keeps the record's default; WorkedExample expects no MTU line and so relies on that default
// being 0.
WendalServer exampleServer() {
    WendalServer s;
    s.id = 7;
    s.address = "10.8.0.1/24";
    s.listenPort = 51820;
    s.privateKey = "SERVERKEY";
    s.persistentKeepalive = 25;
    s.wireguardInterface = "wg0";
    return s;
}

Client exampleClient(const std::string& key, const std::string& psk, const std::string& ip, bool enabled) {
    Client c;
    c.publicKey = key;
    c.presharedKey = psk;
    c.allocatedIp = ip;
    c.enabled = enabled;
    c.allowedIp = "0.0.0.0/0";  // belongs to the client's own file, never to the server's
    return c;
}

// Repeats the values of exampleServer, so the two change together. It ends after the private key,
// just before the place of the MTU line.
const std::string kHeader =
    "\n"
    "# This file was generated using wendal-server\n"
    "# Please don't modify it manually, otherwise your change might get replaced.\n"
    "\n"
    "[Interface]\n"
    "Address = 10.8.0.1/24\n"
    "ListenPort = 51820\n"
    "PrivateKey = SERVERKEY\n";

TEST(RenderConfig, WorkedExample) {
    // The disabled client stands in the middle to show that it leaves no gap between its
    // neighbours. C has no preshared key and keeps an empty line in its place.
    std::vector<Client> clients = {exampleClient("A", "PSKA", "10.8.0.2/32", true),
                                   exampleClient("B", "PSKB", "10.8.0.9/32", false),
                                   exampleClient("C", "", "10.8.0.3/32", true)};
    // Of the line breaks after the header, the first ends the empty MTU line, the second is the
    // blank line after it, and the third opens the first peer.
    EXPECT_EQ(renderConfig(exampleServer(), clients),
              kHeader +
                  "\n"
                  "\n"
                  "\n[Peer]\nPublicKey = A\nPresharedKey = PSKA\nAllowedIPs = 10.8.0.2/32\nPersistentKeepalive = 25\n"
                  "\n[Peer]\nPublicKey = C\n\nAllowedIPs = 10.8.0.3/32\nPersistentKeepalive = 25\n");
}

TEST(RenderConfig, OptionalLinesStayAsEmptyLines) {
    struct Case {
        int64_t mtu, keepalive;
        std::vector<Client> clients;
        std::string expected;
    };
    // The rows cover each optional line present and absent. The negative MTU and keepalive show
    // that only 0 leaves a line out, and the peer with two networks that the list is copied as one
    // string.
    std::vector<Case> cases = {
        {0, 25, {}, kHeader + "\n\n"},
        {0, 25, {exampleClient("B", "", "x", false)}, kHeader + "\n\n"},
        {1420, 25, {}, kHeader + "MTU = 1420\n\n"},
        {-1, -5, {exampleClient("A", "", "10.0.0.2/32, fd00::2/128", true)},
         kHeader + "MTU = -1\n\n\n[Peer]\nPublicKey = A\n\nAllowedIPs = 10.0.0.2/32, fd00::2/128\nPersistentKeepalive = -5\n"},
        {0, 0,
         {exampleClient("A", "", "a", true), exampleClient("C", "", "c", true)},
         kHeader + "\n\n\n[Peer]\nPublicKey = A\n\nAllowedIPs = a\n\n\n[Peer]\nPublicKey = C\n\nAllowedIPs = c\n\n"},
        // wg refuses "Key =" with nothing (or only blanks) after it: such lines stay empty.
        {0, 0, {exampleClient("A", " \t", "", true)}, kHeader + "\n\n\n[Peer]\nPublicKey = A\n\n\n\n"},
        {0, 0, {exampleClient("A", "", " ", true)}, kHeader + "\n\n\n[Peer]\nPublicKey = A\n\n\n\n"},
    };
    for (const auto& c : cases) {
        auto server = exampleServer();
        server.mtu = c.mtu;
        server.persistentKeepalive = c.keepalive;
        std::string text = renderConfig(server, c.clients);
        EXPECT_EQ(text, c.expected);
        size_t enabled = std::count_if(c.clients.begin(), c.clients.end(), [](auto& x) { return x.enabled; });
        // The header and the MTU part give 10 line breaks and each enabled client 6, whatever is
        // set: 10 for none, 16 for one, 22 for two. The cast matches the signed type that
        // std::count returns.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(10 + 6 * enabled));
    }
}

TEST(CheckConfigValues, RefusesLineBreaksInWrittenValues) {
    auto server = exampleServer();
    EXPECT_TRUE(checkConfigValues(server, {exampleClient("A", "P", "ip", true)}).ok());
    // A disabled client is not written, so its values cannot break the file.
    EXPECT_TRUE(checkConfigValues(server, {exampleClient("A\n", "P", "ip", false)}).ok());

    auto withAddress = server;
    // Written out, this would become two lines, the second a PostUp setting that wg-quick runs as
    // a command.
    withAddress.address = "10.8.0.1/24\nPostUp = rm -rf /";
    auto withKey = server;
    // A carriage return alone counts as a line break too.
    withKey.privateKey = "key\r";
    for (const auto& s : {withAddress, withKey}) EXPECT_FALSE(checkConfigValues(s, {}).ok());
    // Each client has the break in a different field, so each of the three client checks has to
    // catch one by itself.
    for (const auto& c : {exampleClient("A\n", "", "ip", true), exampleClient("A", "P\r", "ip", true),
                          exampleClient("A", "", "ip\n[Peer]", true)}) {
        auto st = checkConfigValues(server, {c});
        EXPECT_FALSE(st.ok());
    }
}

TEST(ConfigPath, FollowsTheDevelopmentSetting) {
    auto server = exampleServer();
    // Read at run time, because the development path depends on where the test is started.
    auto cwd = std::filesystem::current_path().string();
    for (const auto& [devFiles, expected] : {std::pair{false, std::string("/etc/wireguard/wg0.conf")},
                                             std::pair{true, cwd + "/test/wg0.conf"}}) {
        auto path = getWireguardConfigPath(server, devFiles);
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, expected) << devFiles;
    }
    // The name is refused in both modes, before any path is built from it.
    server.wireguardInterface = "../../etc/passwd";
    EXPECT_FALSE(getWireguardConfigPath(server, false).ok());
    EXPECT_FALSE(getWireguardConfigPath(server, true).ok());
}

TEST(ConfigPath, RefusesNamesNoInterfaceCanHave) {
    auto server = exampleServer();
    // The names of 15 and 16 characters mark the limit on both sides. "..." passes because only
    // "." and ".." are directory entries. The explicit length 3 keeps the zero byte in the last
    // name, and the literal before it is split so that the 0 is not read as part of the hex
    // escape.
    const std::pair<std::string, bool> cases[] = {
        {"wg0", true},
        {"a", true},
        {"Az09_=+.-", true},
        {"...", true},
        {"fifteen-chars15", true},
        {"sixteen-chars-16", false},
        {std::string(200, 'w'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"wg\n0", false},
        {"wg 0", false},
        {"wg/0", false},
        {"wg\xc3\xa9" "0", false},
        {std::string("wg\0", 3), false},
    };
    for (const auto& [name, valid] : cases) {
        server.wireguardInterface = name;
        EXPECT_EQ(isValidInterfaceName(name), valid) << goQuote(name);
        // The path function has to agree with the name check in every row.
        EXPECT_EQ(getWireguardConfigPath(server, true).ok(), valid) << goQuote(name);
    }
}

TEST(ReplaceFile, NewFileIsPrivateAndExistingKeepsItsModeAndOwner) {
    // The process ID in the name keeps test runs at the same time apart.
    auto dir = std::filesystem::temp_directory_path() / ("wendal-cfg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "wg0.conf").string();
    auto modeOf = [&] {
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Without a file st stays zeroed and the mode reads as 0, which matches none of the
        // expected modes.
        return st.st_mode & 07777;
    };
    auto contentOf = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // A fixed umask makes the expected 0600 independent of the environment; the old one is put
    // back below.
    mode_t old = ::umask(022);
    ASSERT_TRUE(replaceFile(path, "first\n").ok());
    EXPECT_EQ(modeOf(), 0600u);
    EXPECT_EQ(contentOf(), "first\n");

    // 0640 differs from the 0600 of a new file, so a kept mode can be told from a fresh one.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_TRUE(replaceFile(path, "second\n").ok());
    EXPECT_EQ(modeOf(), 0640u);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(contentOf(), "second\n");
    ::umask(old);

    // Nothing is left behind beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // Missing folders are not created, so making the temporary file already fails.
    auto missing = replaceFile((dir / "no-such-folder" / "wg0.conf").string(), "x");
    EXPECT_FALSE(missing.ok());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wendal::wireguard
