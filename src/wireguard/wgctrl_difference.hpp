#pragma once
// Updating a running device by difference: what the device should hold, and the one
// request that gets it there from what it holds now. Peers left alone keep their
// sessions and the endpoints the device learned for them.
#include "wireguard/device.hpp"

namespace wendal::wireguard {

// What a device holds after a request that sets the key and the port and replaces its
// peers by config.peers in list order: a key listed twice is one peer, an allowed IP
// listed for several peers belongs to the last of them, keys are stored clamped.
// Allowed IPs come sorted.
DeviceState intendedState(const DeviceConfig& config);

// The request that takes a device from `current` to `wanted` (as made by intendedState):
// removes the peers `wanted` lacks, adds the new ones, and for the others sends only the
// preshared key, keepalive or allowed IPs that differ. Key and port only when they differ.
// When no peer of `current` stays, all go at once (replace peers).
DeviceChange changeBetween(const DeviceState& current, const DeviceState& wanted);

// The request that replaces everything at once: every peer is removed and created again.
DeviceChange fullReplacement(const DeviceConfig& config);

// The form in which devices store a private key.
Key clampPrivateKey(Key key);

// An order of allowed IPs that both kinds of device can be compared in.
bool networkBefore(const IpNetwork& a, const IpNetwork& b);

}  // namespace wendal::wireguard
