#include "api/config/host_agent.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "database/records.hpp"
#include "database/statements.hpp"
#include "wireguard/config_file.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::apiconfig {
namespace {

// Held from the server lookup to the end of the write or delete: operations on one
// interface must not overlap (file, unit and device would mix), and taking it before the
// lookup lets the last operation read the latest state.
std::mutex operationMutex;

Result<WendalServer> readServer(DbMap& db, int64_t id) {
    auto server = db.get<WendalServer>(id);
    if (!server) return server.error();
    if (!server->has_value()) return Error("no server with id " + std::to_string(id));
    return std::move(**server);
}

// The file, then the device: wg-quick reads the file when the unit starts.
Status writeServer(const WendalServer& server, const std::vector<Client>& clients, const HostSettings& settings) {
    if (auto st = wireguard::checkConfigValues(server, clients); !st) return st;
    const std::string text = wireguard::renderConfig(server, clients);
    auto path = wireguard::getWireguardConfigPath(server, settings.devFiles);
    if (!path) return path.error();
    if (auto st = wireguard::replaceFile(*path, text); !st) return st;

    auto control = wireguard::Control::open();
    if (!control) return control.error();
    // Any failed lookup, not only a missing device, takes the start path: wg-quick then
    // reports what is wrong in the unit's log.
    auto device = control->findDevice(server.wireguardInterface);
    if (!device) return wireguard::startWireguard(server, settings.systemdAddress);
    return wireguard::updateWireguard(server, clients, *device, *control);
}

// The unit first: wg-quick's stop reads the file.
Status deleteServer(const WendalServer& server, const HostSettings& settings) {
    auto path = wireguard::getWireguardConfigPath(server, settings.devFiles);
    if (!path) return path.error();
    // A missing file fails the delete before systemd is asked anything.
    if (auto st = wireguard::checkRemovable(*path); !st) return st;
    if (auto st = wireguard::removeWireguard(server, settings.systemdAddress); !st) return st;
    return wireguard::removeFile(*path);
}

}  // namespace

Status WriteConfig(DbMap& db, int64_t serverId, const HostSettings& settings) {
    std::lock_guard lock(operationMutex);
    auto server = readServer(db, serverId);
    if (!server) return server.error();
    auto clients = db.select<Client>(sql::kClientsOfServer, {server->id});
    if (!clients) return clients.error();
    return writeServer(*server, *clients, settings);
}

Status DeleteConfig(DbMap& db, int64_t serverId, const HostSettings& settings) {
    std::lock_guard lock(operationMutex);
    auto server = readServer(db, serverId);
    if (!server) return server.error();
    return deleteServer(*server, settings);
}

Result<InterfaceStatus> ReadStatus(DbMap& db, int64_t serverId, const HostSettings& settings) {
    auto server = readServer(db, serverId);
    if (!server) return server.error();
    return readInterfaceStatus(*server, settings.systemdAddress);
}

}  // namespace wendal::apiconfig
