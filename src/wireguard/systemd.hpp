#pragma once
// A client of systemd's manager, spoken to over D-Bus directly on its private socket
// (no bus daemon in between). Each operation opens its own connection, so a SystemdManager is
// meant to live for one operation only.
#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace wendal::wireguard {

// Where systemd's manager listens without a bus daemon; tests name a stand-in instead.
inline constexpr const char* kSystemdAddress = "unix:path=/run/systemd/private";

class SystemdManager {
public:
    // Connects to the D-Bus address (kSystemdAddress unless told otherwise), authenticating
    // as the process's user.
    [[nodiscard]] static Result<SystemdManager> connect(const std::string& address);

    // The unit list always holds the one unit; runtime and force are false, so the
    // enablement survives reboots and conflicting links are refused. The reply's
    // install information and change list are not examined.
    [[nodiscard]] Status enableUnitFiles(const std::string& unit);
    [[nodiscard]] Status disableUnitFiles(const std::string& unit);

    // Queues a start or stop job in mode "replace". Success means systemd accepted the
    // job; the job itself is not awaited. stopUnit gives the job's object path.
    [[nodiscard]] Status startUnit(const std::string& unit);
    [[nodiscard]] Result<std::string> stopUnit(const std::string& unit);

    // Queues a start job like startUnit and waits, at most `limit`, for systemd to report
    // how it ended: only the result "done" is success. A unit that fails to start (wg-quick
    // refusing its file, say) is an error naming the unit and the job's result.
    [[nodiscard]] Status startUnitAndWait(const std::string& unit, std::chrono::milliseconds limit);

    // The unit's ActiveState ("active", "inactive", "failed", "activating", ...), asked
    // with ListUnitsByNames, which answers for units systemd has not loaded too.
    [[nodiscard]] Result<std::string> activeState(const std::string& unit);

    // Waits until systemd no longer knows the job, that is until it has run.
    [[nodiscard]] Status waitForJob(const std::string& jobPath, std::chrono::milliseconds limit);

private:
    struct BusClose {
        void operator()(sd_bus* bus) const;
    };
    using Bus = std::unique_ptr<sd_bus, BusClose>;
    struct SlotUnref {
        void operator()(sd_bus_slot* slot) const;
    };
    using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

    explicit SystemdManager(Bus bus) : bus_(std::move(bus)) {}

    // Calls a method of systemd's Manager; with objectPath set, reads the reply's object path into it.
    template <class... Args>
    Status call(const char* method, const std::string& unit, std::string* objectPath, const char* signature,
                Args... args);

    Bus bus_;
};

}  // namespace wendal::wireguard
