#pragma once
// Bulk rows for the benchmarks that read one server's clients, filled by PostgreSQL itself
// (`insert … select generate_series`), so that 100,000 rows take a second, not minutes.
#include <cstdint>
#include <string>

namespace wendal::bench {

// Clients shaped like real ones: 44-character keys, unique names and addresses, one in
// ten disabled. Numbers first … first + count - 1 name them, so several calls with
// ranges apart never collide on the unique columns.
inline std::string insertClientsSql(int64_t serverId, int64_t count, int64_t first = 1) {
    const std::string last = std::to_string(first + count - 1);
    return "insert into clients (name, public_key, private_key, preshared_key, wendal_server_id, allocated_ip, "
           "allowed_ip, enabled) "
           "select 'client ' || g, encode(sha256(('pub' || g)::bytea), 'base64'), "
           "encode(sha256(('priv' || g)::bytea), 'base64'), encode(sha256(('psk' || g)::bytea), 'base64'), " +
           std::to_string(serverId) +
           ", '10.' || (g / 65536) || '.' || (g / 256 % 256) || '.' || (g % 256) || '/32', '0.0.0.0/0', "
           "g % 10 <> 0 from generate_series(" +
           std::to_string(first) + ", " + last + ") g";
}

}  // namespace wendal::bench
