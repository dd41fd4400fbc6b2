#pragma once
// The two records of the system. One description per field serves the database
// (column, SQL type), the JSON form (key) and the configuration template.
#include <cstdint>
#include <string>
#include <string_view>

namespace wendal {

struct FieldInfo {
    std::string_view jsonKey;
    std::string_view column;
    std::string_view sqlType;
    bool key = false;     // primary key, assigned by the database
    bool unique = false;  // unique on its own
};

// One WireGuard interface on the WireGuard host.
struct WendalServer {
    int64_t id = 0;
    std::string endpoint;
    int64_t mtu = 0;
    int64_t persistentKeepalive = 0;
    std::string wireguardInterface;
    uint16_t listenPort = 0;
    std::string address;
    std::string publicKey;
    std::string privateKey;
    std::string name;

    static constexpr std::string_view recordName = "WendalServer";
    static constexpr std::string_view tableName = "wendal_servers";

    // Calls visit(FieldInfo, member&) for every field in record order.
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(FieldInfo{"id", "id", "bigserial", true, false}, r.id);
        visit(FieldInfo{"endpoint", "endpoint", "text"}, r.endpoint);
        visit(FieldInfo{"mtu", "mtu", "integer"}, r.mtu);
        visit(FieldInfo{"persistentKeepalive", "persistent_keep_alive", "integer"}, r.persistentKeepalive);
        visit(FieldInfo{"wireguardInterface", "wireguard_interface", "text", false, true}, r.wireguardInterface);
        visit(FieldInfo{"listenPort", "listen_port", "integer"}, r.listenPort);
        visit(FieldInfo{"address", "address", "text", false, true}, r.address);
        visit(FieldInfo{"publicKey", "public_key", "text"}, r.publicKey);
        visit(FieldInfo{"privateKey", "private_key", "text"}, r.privateKey);
        visit(FieldInfo{"name", "name", "text", false, true}, r.name);
    }

    bool operator==(const WendalServer&) const = default;
};

// One WireGuard peer of one server.
struct Client {
    int64_t id = 0;
    std::string name;
    std::string publicKey;
    std::string privateKey;
    std::string presharedKey;
    int64_t wendalServerId = 0;
    std::string allocatedIp;
    std::string allowedIp;
    bool enabled = false;

    static constexpr std::string_view recordName = "Client";
    static constexpr std::string_view tableName = "clients";

    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(FieldInfo{"id", "id", "bigserial", true, false}, r.id);
        visit(FieldInfo{"name", "name", "text", false, true}, r.name);
        visit(FieldInfo{"publicKey", "public_key", "text"}, r.publicKey);
        visit(FieldInfo{"privateKey", "private_key", "text"}, r.privateKey);
        visit(FieldInfo{"presharedKey", "preshared_key", "text"}, r.presharedKey);
        visit(FieldInfo{"wendalServerId", "wendal_server_id", "bigint"}, r.wendalServerId);
        visit(FieldInfo{"allocatedIp", "allocated_ip", "text", false, true}, r.allocatedIp);
        visit(FieldInfo{"allowedIp", "allowed_ip", "text"}, r.allowedIp);
        visit(FieldInfo{"enabled", "enabled", "boolean"}, r.enabled);
    }

    bool operator==(const Client&) const = default;
};

}  // namespace wendal
