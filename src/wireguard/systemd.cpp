#include "wireguard/systemd.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <systemd/sd-bus.h>

namespace wendal::wireguard {

namespace {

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

// The results of the jobs systemd reported as finished, by job path. A job can finish
// before the call that queued it has returned its path, so every report is kept.
using JobResults = std::map<std::string, std::string>;

int onJobRemoved(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    // A malformed report cannot be about our job; it is passed over.
    if (sd_bus_message_read(signal, "uoss", &id, &job, &unit, &result) < 0) return 0;
    static_cast<JobResults*>(userdata)->insert_or_assign(job, result);
    return 0;
}

std::string durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

void SystemdManager::BusClose::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
void SystemdManager::SlotUnref::operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }

Result<SystemdManager> SystemdManager::connect(const std::string& address) {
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
    return SystemdManager(std::move(bus));
}

template <class... Args>
Status SystemdManager::call(const char* method, const std::string& unit, std::string* objectPath,
                            const char* signature, Args... args) {
    assert(bus_ && "SystemdManager used after move");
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
    if (r >= 0 && objectPath == nullptr) return Status::success();
    if (r >= 0) {
        const char* path = nullptr;
        r = sd_bus_message_read(reply, "o", &path);
        if (r < 0) return Error(context + ": unexpected reply: " + errnoText(r));
        *objectPath = path;
        return Status::success();
    }
    if (!sd_bus_error_is_set(&error.value)) return Error(context + ": " + errnoText(r));
    const char* text = error.value.message != nullptr ? error.value.message : std::strerror(-r);
    return Error(context + ": " + error.value.name + ": " + text);
}

Status SystemdManager::enableUnitFiles(const std::string& unit) {
    return call("EnableUnitFiles", unit, nullptr, "asbb", 1, unit.c_str(), 0, 0);
}

Status SystemdManager::disableUnitFiles(const std::string& unit) {
    return call("DisableUnitFiles", unit, nullptr, "asb", 1, unit.c_str(), 0);
}

Status SystemdManager::startUnit(const std::string& unit) {
    return call("StartUnit", unit, nullptr, "ss", unit.c_str(), "replace");
}

Result<std::string> SystemdManager::stopUnit(const std::string& unit) {
    std::string job;
    if (auto st = call("StopUnit", unit, &job, "ss", unit.c_str(), "replace"); !st) return st.error();
    return job;
}

Status SystemdManager::startUnitAndWait(const std::string& unit, std::chrono::milliseconds limit) {
    assert(bus_ && "SystemdManager used after move");
    const std::string context = "systemd StartUnit " + unit;
    const auto deadline = std::chrono::steady_clock::now() + limit;

    // On the private socket the manager sends its signals to every connection without a
    // Subscribe call, and with no bus daemon in between the match is only a local filter.
    // It must be in place before the job is queued, or a fast job's report slips past.
    JobResults results;
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, kObject, kInterface, "JobRemoved", onJobRemoved,
                                &results);
    if (r < 0) return Error(context + ": cannot watch for the job's end: " + errnoText(r));
    Slot slot(rawSlot);

    std::string job;
    if (auto st = call("StartUnit", unit, &job, "ss", unit.c_str(), "replace"); !st) return st;
    for (;;) {
        // Reports that came in while the call waited for its reply are dispatched here.
        r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) return Error(context + ": lost the connection while waiting for the job: " + errnoText(r));
        if (auto found = results.find(job); found != results.end()) {
            if (found->second == "done") return Status::success();
            return Error(context + ": the job " + job + " ended with result \"" + found->second + "\"");
        }
        if (r > 0) continue;
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error(context + ": the job " + job + " did not finish within " + durationText(limit));
        r = sd_bus_wait(bus_.get(), static_cast<uint64_t>(left.count()));
        if (r < 0 && r != -EINTR)
            return Error(context + ": lost the connection while waiting for the job: " + errnoText(r));
    }
}

Result<std::string> SystemdManager::activeState(const std::string& unit) {
    assert(bus_ && "SystemdManager used after move");
    const std::string context = "systemd ListUnitsByNames " + unit;
    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), kDestination, kObject, kInterface, "ListUnitsByNames", &error.value, &reply,
                               "as", 1, unit.c_str());
    Message replyOwner(reply);
    if (r < 0 && sd_bus_error_is_set(&error.value))
        return Error(context + ": " + error.value.name + ": " + (error.value.message ? error.value.message : ""));
    if (r < 0) return Error(context + ": " + errnoText(r));

    // a(ssssssouso): name, description, load state, active state, sub state, following,
    // unit path, job id, job type, job path; one entry per name asked for.
    const char *name = nullptr, *description = nullptr, *loadState = nullptr, *state = nullptr, *subState = nullptr,
               *following = nullptr, *unitPath = nullptr, *jobType = nullptr, *jobPath = nullptr;
    uint32_t jobId = 0;
    r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
    if (r >= 0)
        r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &loadState, &state, &subState, &following,
                                &unitPath, &jobId, &jobType, &jobPath);
    if (r <= 0 || state == nullptr) return Error(context + ": unexpected reply" + (r < 0 ? ": " + errnoText(r) : ""));
    return std::string(state);
}

Status SystemdManager::waitForJob(const std::string& jobPath, std::chrono::milliseconds limit) {
    assert(bus_ && "SystemdManager used after move");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_.get(), kDestination, jobPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                   &error.value, &reply, "ss", "org.freedesktop.systemd1.Job", "State");
        Message replyOwner(reply);
        if (r < 0) {
            // A finished job is gone from the manager's object tree.
            if (sd_bus_error_has_names(&error.value, "org.freedesktop.DBus.Error.UnknownObject",
                                       "org.freedesktop.systemd1.NoSuchJob", "org.freedesktop.DBus.Error.UnknownMethod"))
                return Status::success();
            const char* name = error.value.name ? error.value.name : "";
            const char* text = error.value.message ? error.value.message : std::strerror(-r);
            return Error("systemd job " + jobPath + ": " + name + ": " + text);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("systemd job " + jobPath + " did not finish in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace wendal::wireguard
