#include "wireguard/systemd.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-bus.h>

namespace wendal::systemd {

namespace {

constexpr const char* kDefaultAddress = "unix:path=/run/systemd/private";
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kObject = "/org/freedesktop/systemd1";
constexpr const char* kInterface = "org.freedesktop.systemd1.Manager";

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees the error's strings on every way out.
struct BusError {
    sd_bus_error value = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&value); }
};

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

}  // namespace

std::string managerAddress() {
    const char* fromEnvironment = std::getenv("WENDAL_SYSTEMD_ADDRESS");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return kDefaultAddress;
}

void Manager::BusClose::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

Result<Manager> Manager::connect() {
    const std::string address = managerAddress();
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) return Error("cannot create a D-Bus connection to systemd: " + errnoText(r));
    Bus bus(raw);

    // A peer connection to the manager itself: no bus daemon, hence no Hello, so the bus
    // stays a plain client (sd_bus_set_bus_client is deliberately not called).
    r = sd_bus_set_address(bus.get(), address.c_str());
    if (r < 0) return Error("invalid systemd address " + address + ": " + errnoText(r));
    r = sd_bus_start(bus.get());
    if (r < 0) return Error("cannot connect to systemd at " + address + ": " + errnoText(r));
    return Manager(std::move(bus));
}

template <class... Args>
Status Manager::call(const char* method, const std::string& unit, const char* signature, Args... args) {
    assert(bus_ && "Manager used after move");
    const std::string context = std::string("systemd ") + method + " " + unit;

    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kDestination, kObject, kInterface, method);
    if (r < 0) return Error(context + ": cannot build the call: " + errnoText(r));
    Message request(raw);
    r = sd_bus_message_append(request.get(), signature, args...);
    if (r < 0) return Error(context + ": cannot build the call: " + errnoText(r));

    BusError error;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_.get(), request.get(), 0, &error.value, &reply);
    Message replyOwner(reply);
    if (r >= 0) return Status::success();
    if (!sd_bus_error_is_set(&error.value)) return Error(context + ": " + errnoText(r));
    const char* text = error.value.message != nullptr ? error.value.message : std::strerror(-r);
    return Error(context + ": " + error.value.name + ": " + text);
}

Status Manager::enableUnitFiles(const std::string& unit) {
    return call("EnableUnitFiles", unit, "asbb", 1, unit.c_str(), 0, 0);
}

Status Manager::disableUnitFiles(const std::string& unit) {
    return call("DisableUnitFiles", unit, "asb", 1, unit.c_str(), 0);
}

Status Manager::startUnit(const std::string& unit) {
    return call("StartUnit", unit, "ss", unit.c_str(), "replace");
}

Status Manager::stopUnit(const std::string& unit) {
    return call("StopUnit", unit, "ss", unit.c_str(), "replace");
}

}  // namespace wendal::systemd
