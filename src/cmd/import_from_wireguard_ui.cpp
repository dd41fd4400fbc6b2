/*
 * Reads a directory of client JSON files, stores them as peers of the first server and then has
 * the host's config written anew. ImportFromWireguardUi lists and sorts the entries, and
 * readClientFile turns each one that is not a directory into a Client, reading it through
 * readRegularFile. The clients are gathered in memory and inserted after the last file has parsed,
 * so a bad file stops the process before any of them is stored. Helpers hand failures back as
 * results, and the entry point alone ends the process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "api/config/host_agent.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "cmd/commands.hpp"
#include "cmd/listener_settings.hpp"
#include "database/setup.hpp"
#include "database/statements.hpp"

namespace wendal::cmd {
namespace {

// What one wireguard-ui client file holds, as far as a peer needs it.
struct wireguardClient {
    std::string privateKey;
    std::string publicKey;
    std::string presharedKey;
    std::string name;
    std::vector<std::string> allocatedIps;
    std::vector<std::string> allowedIps;

    static constexpr std::string_view recordName = "wireguardClient";

    // Self is deduced, so one list of keys and members serves both a const record and one being
    // filled.
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"private_key"}, r.privateKey);
        visit(JsonKey{"public_key"}, r.publicKey);
        visit(JsonKey{"preshared_key"}, r.presharedKey);
        visit(JsonKey{"name"}, r.name);
        visit(JsonKey{"allocated_ips"}, r.allocatedIps);
        visit(JsonKey{"allowed_ips"}, r.allowedIps);
    }
};

// The comma goes before every item but the first: {"a", "b"} gives "a,b", and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
}

// wireguard-ui writes a few hundred bytes per client; anything near this is not one.
constexpr size_t kMaxClientFile = 1u << 20;

// Meant for modes already known not to be regular; a regular file would get the last text too.
const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

// Only regular files are read: a FIFO would block the import for ever and a device
// could feed it without end. Opening without blocking and checking the opened file
// (not just the name) keeps that true when the entry changes under us.
Result<std::string> readRegularFile(const std::string& path) {
    struct stat st {};
    // Checking the name first avoids opening a device at all, as opening alone can have effects. A
    // failed stat is passed over on purpose: open then fails as well and reports the reason. Links
    // are followed, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Error("cannot import " + path + ": it is " + fileKind(st.st_mode) + ", not a client file");
    // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return Error("cannot open " + path + ": " + std::strerror(errno));
    if (::fstat(file.get(), &st) != 0) return Error("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Error("cannot import " + path + ": it is " + fileKind(st.st_mode) + ", not a client file");

    std::string content;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        // A signal arrived before any data was read; nothing is lost, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) return content;
        // Checked before appending, so content never grows past the limit. A file of exactly
        // 1,048,576 bytes still passes; one more byte is refused.
        if (content.size() + static_cast<size_t>(n) > kMaxClientFile)
            return Error("cannot import " + path + ": it is larger than 1 MiB, not a client file");
        content.append(buf, static_cast<size_t>(n));
    }
}

Result<Client> readClientFile(const std::string& path, int64_t serverId) {
    auto content = readRegularFile(path);
    if (!content) return content.error();

    wireguardClient file;
    // The path is added because the user named a directory and could not tell which file in it is
    // malformed.
    if (auto st = readJson(*content, file); !st) return st.error().wrap(path);
    Client client;
    client.name = file.name;
    client.publicKey = file.publicKey;
    client.privateKey = file.privateKey;
    client.presharedKey = file.presharedKey;
    client.wendalServerId = serverId;
    // Both address lists are kept in the client as one comma-separated text.
    client.allocatedIp = join(file.allocatedIps);
    client.allowedIp = join(file.allowedIps);
    client.enabled = true;  // whatever wireguard-ui said: an imported peer is meant to work
    return client;
}

}  // namespace

void ImportFromWireguardUi(const cli::ParsedFlags& arguments) {
    logLine("Importing clients...");

    if (arguments.args.empty() || arguments.args.front().empty())
        stopProcess("import needs the wireguard-ui client directory: wendal-vpn-server import <directory>");
    const std::string dir = arguments.args.front();

    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    // The error_code overloads report through ec instead of throwing. A failure to open or to
    // advance ends the loop, and the check after it tells that from a normal end.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) stopProcess("cannot list " + dir + ": " + ec.message());
    // A directory is listed in no particular order; sorting by name makes the insert order, and
    // which bad file is reported first, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    // Looked up before any file is read, because each client carries the server's id.
    auto [server, found] = dbMap().selectOne<WendalServer>(sql::kFirstServer);
    if (!found) stopProcess(found.error().message);

    logOperands("Found", entries.size(), "files in directory", dir);

    std::vector<Client> clients;
    for (const auto& entry : entries) {
        // Subdirectories are skipped, not searched. If the type cannot be determined this yields
        // false, and the entry goes on to readClientFile, which stops the import if it cannot be
        // read.
        if (entry.is_directory(ec)) continue;
        auto client = readClientFile(dir + "/" + entry.path().filename().string(), server.id);
        if (!client) stopProcess(client.error().message);
        clients.push_back(std::move(client.value()));
    }

    logOperands("Importing", clients.size(), "clients...");
    if (auto st = insertCopies(dbMap(), clients); !st) stopProcess(st.error().message);

    logLine("Write new config file...");
    const apiconfig::HostSettings host = listenerSettingsFromEnvironment().host;
    // Has to follow the insert: it is given the database and the server id, not the clients. If it
    // fails, the process stops with the clients already inserted.
    if (auto st = apiconfig::WriteConfig(dbMap(), server.id, host); !st) stopProcess(st.error().message);

    logLine("Importing done!");
}

}  // namespace wendal::cmd
