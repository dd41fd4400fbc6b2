/*
 * Builds the text of a wg-quick file from a server and its enabled clients, and puts it on disk
 * through a temporary file that is renamed over the target. The path is made from the interface
 * name, which is checked before it becomes part of a file name. renderConfig copies strings as
 * they are and reports no errors, so checkConfigValues has to pass for the same server and clients
 * before the text is written.
 */
#include "wireguard/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace wendal::wireguard {
namespace {

// wg refuses a key with nothing after "=": such a line would keep the whole interface
// down, so it stays empty instead.
void appendSetting(std::string& out, std::string_view key, const std::string& value) {
    // The caller adds the line break, so a skipped setting leaves an empty line and the line count
    // stays the same.
    if (onlyBlanks(value, kBlanksWithinLine)) return;
    out += key;
    out += value;
}

// The caller hands errno over, so joining the strings here cannot change the reported reason.
Error fileError(const std::string& what, const std::string& path, int err) {
    return Error(what + " " + path + ": " + std::strerror(err));
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    ~TempFile() {
        // This runs before fd_ is destroyed, so after an early return the file is unlinked while
        // still open, which POSIX allows.
        if (!committed_) ::unlink(path_.c_str());
    }
    // A copy would unlink the same path a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Closed here rather than by the owner, so that a failed last write is seen.
    int close() { return ::close(fd_.release()); }
    // To be called only after the rename has succeeded; until then each early return removes the
    // file.
    void committed() { committed_ = true; }

private:
    UniqueFd fd_;
    std::string path_;
    bool committed_ = false;
};

}  // namespace

// wg-quick's own rule for the names it accepts, which Linux takes as well; "." and ".."
// are directory entries, never interfaces. Anything else could not be brought up and
// would only leave a file with a strange name behind.
bool isValidInterfaceName(std::string_view name) {
    // Linux keeps an interface name in 16 bytes including the terminating zero, which leaves 15.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        // Explicit ranges keep the answer independent of the locale and refuse the bytes of UTF-8
        // letters. With "/" refused too, a name cannot lead out of its directory.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("_=+.-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

Result<std::string> getWireguardConfigPath(const WendalServer& server, bool devFiles) {
    const std::string& name = server.wireguardInterface;
    if (!isValidInterfaceName(name)) {
        const char* rule = name.find('/') != std::string::npos
                               ? "it must not contain \"/\""
                               : "it must be 1 to 15 letters, digits or _=+.- and not \".\" or \"..\"";
        return Error("invalid interface name " + goQuote(name) + " of server " + std::to_string(server.id) + ": " + rule);
    }
    if (!devFiles) return "/etc/wireguard/" + server.wireguardInterface + ".conf";

    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Error("cannot read the working directory: " + ec.message());
    // Normalizing works on the text alone, so neither the folder nor the file has to exist yet.
    return (cwd / "test" / (server.wireguardInterface + ".conf")).lexically_normal().string();
}

Status checkConfigValues(const WendalServer& server, const std::vector<Client>& clients) {
    // The message names the owner and the field but not the value, which keeps keys out of error
    // texts.
    auto refuse = [](const std::string& owner, const char* field) {
        return Error("the " + std::string(field) + " of " + owner + " contains a line break");
    };
    std::string serverName = "server " + std::to_string(server.id);
    if (hasLineBreak(server.address)) return refuse(serverName, "address");
    if (hasLineBreak(server.privateKey)) return refuse(serverName, "private key");
    for (const Client& c : clients) {
        // Must skip the same clients as renderConfig, since only written values can break the
        // file.
        if (!c.enabled) continue;
        std::string clientName = "client " + std::to_string(c.id);
        if (hasLineBreak(c.publicKey)) return refuse(clientName, "public key");
        if (hasLineBreak(c.presharedKey)) return refuse(clientName, "preshared key");
        if (hasLineBreak(c.allocatedIp)) return refuse(clientName, "allocated IP");
    }
    return {};
}

// Unset options leave empty lines, so the text has 10 line breaks plus 6 for each enabled client:
// two enabled clients give 22.
std::string renderConfig(const WendalServer& server, const std::vector<Client>& clients) {
    std::string out;
    out.reserve(256 + clients.size() * 200);
    out += "\n# This file was generated using wendal-server\n"
           "# Please don't modify it manually, otherwise your change might get replaced.\n"
           "\n[Interface]\nAddress = ";
    out += server.address;
    out += "\nListenPort = ";
    out += std::to_string(server.listenPort);
    out += "\n";
    appendSetting(out, "PrivateKey = ", server.privateKey);
    out += "\n";
    // Only 0 means unset; a negative number is written as it stands.
    if (server.mtu != 0) out += "MTU = " + std::to_string(server.mtu);
    out += "\n\n";

    // The interval belongs to the server, so one text serves all peers.
    const std::string keepalive =
        server.persistentKeepalive != 0 ? "PersistentKeepalive = " + std::to_string(server.persistentKeepalive) : "";
    for (const Client& c : clients) {
        if (!c.enabled) continue;
        out += "\n[Peer]\nPublicKey = ";
        out += c.publicKey;
        out += "\n";
        appendSetting(out, "PresharedKey = ", c.presharedKey);
        out += "\n";
        appendSetting(out, "AllowedIPs = ", c.allocatedIp);
        out += "\n";
        out += keepalive;
        out += "\n";
    }
    return out;
}

// The temporary file lies in the target's directory because rename works only within one file
// system. Mode and owner are set before the content is written, so the keys are not exposed under
// other permissions in between.
Status replaceFile(const std::string& path, const std::string& content) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    std::string name = std::filesystem::path(path).filename().string();

    // mkstemp creates the file with 0600 less the umask, which is what a new file gets.
    std::string pattern = dir + "/." + name + ".XXXXXX";
    // mkstemp writes the chosen name into pattern, which from here on is the real path.
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) return fileError("cannot create a file beside", path, errno);
    TempFile temp(std::move(fd), pattern);

    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        // The mask keeps the permission bits and drops the file type that st_mode also holds.
        if (::fchmod(temp.fd(), existing.st_mode & 07777) != 0) return fileError("cannot set the mode of", temp.path(), errno);
        if (::fchown(temp.fd(), existing.st_uid, existing.st_gid) != 0)
            return fileError("cannot set the owner of", temp.path(), errno);
    } else if (errno != ENOENT) {
        return fileError("cannot read", path, errno);
    }

    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // write may take less than asked: after 300 of 1000 bytes, p moves on by 300 and 700 are
        // left. An interrupted call that wrote nothing is repeated.
        ssize_t n = ::write(temp.fd(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileError("cannot write", temp.path(), errno);
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(temp.fd()) != 0) return fileError("cannot write", temp.path(), errno);
    if (temp.close() != 0) return fileError("cannot write", temp.path(), errno);
    // If this fails the old file is untouched, and temp removes the new one.
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return fileError("cannot replace", path, errno);
    temp.committed();
    return {};
}

// Only looks the path up and changes nothing; removeFile can still fail afterwards, for example
// without write permission on the directory.
Status checkRemovable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fileError("cannot remove", path, errno);
    return {};
}

Status removeFile(const std::string& path) {
    if (std::remove(path.c_str()) != 0) return fileError("cannot remove", path, errno);
    return {};
}

}  // namespace wendal::wireguard
