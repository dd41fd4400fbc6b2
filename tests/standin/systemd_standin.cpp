// A stand-in for systemd's manager, for tests on machines without a running systemd.
//
//   systemd-standin --socket PATH --record FILE --config-dir DIR [--fail-method METHOD]...
//                   [--job-result RESULT]
//
// Listens on the unix socket PATH and speaks D-Bus as a peer (no bus daemon), the way
// systemd does on /run/systemd/private. It serves the Manager methods the product calls,
// with their real signatures, and appends one line per call to FILE:
//
//   EnableUnitFiles wg-quick@wg0.service runtime=false force=false
//   DisableUnitFiles wg-quick@wg0.service runtime=false
//   StartUnit wg-quick@wg0.service replace
//   StopUnit wg-quick@wg0.service replace
//   ListUnitsByNames wg-quick@wg0.service
//
// (several units in one list are joined with ","). Every call is recorded, also one that
// is then refused.
//
// Starting and stopping "wg-quick@X.service" really runs `wg-quick up|down DIR/X.conf`
// with wireguard-go as the userspace implementation, since build machines have no
// WireGuard kernel module. Unlike systemd, the job runs before the reply is sent, so a
// test sees the device as soon as StartUnit returns. A failed job is still answered with a
// job path, as systemd would (the job was accepted; it fails later), and the failure is
// recorded on a line of its own:
//
//   JobFailed wg-quick@wg0.service: wg-quick up exited with status 1
//
// After the reply, the end of every job is reported as systemd reports it to connections
// on its private socket: the signal JobRemoved(u id, o job, s unit, s result) from
// /org/freedesktop/systemd1, interface org.freedesktop.systemd1.Manager, with the result
// "done", or "failed" when wg-quick failed. With --job-result RESULT, jobs do not run
// wg-quick and end with RESULT ("failed", "dependency", "timeout", ...); the RESULT
// "never" sends no JobRemoved at all, a job that never ends. No job object is served:
// asking for one finds nothing, as for a job systemd has already finished.
//
// ListUnitsByNames answers each unit's ActiveState as the jobs left it: "active" after a
// start that ended "done", "inactive" after a stop and for a unit never started,
// "failed" after a job that failed, "activating" or "deactivating" for one that never ends.
//
// Refusals: a unit not named wg-quick@X.service, and any call to a METHOD named with
// --fail-method, is answered with org.freedesktop.systemd1.NoSuchUnit.
//
// Connections are served one at a time until the process is killed.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

namespace {

constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

struct Options {
    std::string socketPath;
    std::string recordFile;
    std::string configDir;
    std::set<std::string> failMethods;
    std::string jobResult;  // empty: the outcome of wg-quick
};

constexpr const char* kNeverEnds = "never";

struct Standin {
    Options options;
    unsigned nextJob = 1;
    std::map<std::string, std::string> activeStates;  // by unit; a unit not named here is inactive

    void record(const std::string& line) const {
        std::ofstream out(options.recordFile, std::ios::app);
        out << line << '\n';
    }
};

std::string boolText(int value) { return value ? "true" : "false"; }

// The instance X of "wg-quick@X.service", or "" for any other unit.
std::string wgQuickInstance(const std::string& unit) {
    const std::string prefix = "wg-quick@";
    const std::string suffix = ".service";
    if (unit.size() <= prefix.size() + suffix.size()) return "";
    if (unit.compare(0, prefix.size(), prefix) != 0) return "";
    if (unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
    return unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
}

// Reads an "as" argument into strings, freeing sd-bus's copy.
int readUnitList(sd_bus_message* m, std::vector<std::string>& units) {
    char** list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    if (r < 0) return r;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
        units.emplace_back(*item);
        free(*item);
    }
    free(list);
    return 0;
}

std::string joined(const std::vector<std::string>& units) {
    std::string out;
    for (const auto& unit : units) out += (out.empty() ? "" : ",") + unit;
    return out;
}

// Runs wg-quick and returns "" on success or what went wrong.
std::string runWgQuick(const char* verb, const std::string& configPath) {
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go", 1);
        execlp("wg-quick", "wg-quick", verb, configPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status)) return "wg-quick " + std::string(verb) + " exited with status " + std::to_string(WEXITSTATUS(status));
    return "wg-quick " + std::string(verb) + " was killed by signal " + std::to_string(WTERMSIG(status));
}

// Answers the method call m with a refusal when its method is listed with --fail-method.
bool refuseIfListed(const Standin& s, sd_bus_message* m, const std::string& unit, int& r) {
    const char* method = sd_bus_message_get_member(m);
    if (s.options.failMethods.count(method) == 0) return false;
    r = sd_bus_reply_method_errorf(m, kNoSuchUnit, "%s of %s refused by the stand-in.", method, unit.c_str());
    return true;
}

int enableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<Standin*>(userdata);
    std::vector<std::string> units;
    int r = readUnitList(m, units);
    if (r < 0) return r;
    int runtime = 0;
    int force = 0;
    r = sd_bus_message_read(m, "bb", &runtime, &force);
    if (r < 0) return r;
    s.record("EnableUnitFiles " + joined(units) + " runtime=" + boolText(runtime) + " force=" + boolText(force));

    if (refuseIfListed(s, m, joined(units), r)) return r;
    for (const auto& unit : units) {
        if (wgQuickInstance(unit).empty()) return sd_bus_reply_method_errorf(m, kNoSuchUnit, "Unit file %s does not exist.", unit.c_str());
    }

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "b", 1);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(sss)");
    for (const auto& unit : units) {
        const std::string link = "/etc/systemd/system/multi-user.target.wants/" + unit;
        if (r >= 0) r = sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(), "/lib/systemd/system/wg-quick@.service");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int disableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<Standin*>(userdata);
    std::vector<std::string> units;
    int r = readUnitList(m, units);
    if (r < 0) return r;
    int runtime = 0;
    r = sd_bus_message_read(m, "b", &runtime);
    if (r < 0) return r;
    s.record("DisableUnitFiles " + joined(units) + " runtime=" + boolText(runtime));

    if (refuseIfListed(s, m, joined(units), r)) return r;
    for (const auto& unit : units) {
        if (wgQuickInstance(unit).empty()) return sd_bus_reply_method_errorf(m, kNoSuchUnit, "Unit file %s does not exist.", unit.c_str());
    }

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(sss)");
    for (const auto& unit : units) {
        const std::string link = "/etc/systemd/system/multi-user.target.wants/" + unit;
        if (r >= 0) r = sd_bus_message_append(reply, "(sss)", "unlink", link.c_str(), "");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// StartUnit and StopUnit: "ss" -> "o".
int runUnitJob(sd_bus_message* m, Standin& s, const char* verb) {
    const char* unitArg = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &unitArg, &mode);
    if (r < 0) return r;
    const std::string unit = unitArg;
    s.record(std::string(sd_bus_message_get_member(m)) + " " + unit + " " + mode);

    if (refuseIfListed(s, m, unit, r)) return r;
    const std::string instance = wgQuickInstance(unit);
    if (instance.empty()) return sd_bus_reply_method_errorf(m, kNoSuchUnit, "Unit %s not found.", unit.c_str());

    std::string result = s.options.jobResult;
    if (result.empty()) {
        const std::string failure = runWgQuick(verb, s.options.configDir + "/" + instance + ".conf");
        if (!failure.empty()) s.record("JobFailed " + unit + ": " + failure);
        result = failure.empty() ? "done" : "failed";
    }
    const bool starting = std::string(verb) == "up";
    if (result == kNeverEnds) s.activeStates[unit] = starting ? "activating" : "deactivating";
    else if (result == "done") s.activeStates[unit] = starting ? "active" : "inactive";
    else s.activeStates[unit] = "failed";
    const unsigned id = s.nextJob++;
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
    r = sd_bus_reply_method_return(m, "o", job.c_str());
    if (r < 0 || result == kNeverEnds) return r;
    // Sent after the reply, the order systemd's own event loop gives them. A client that
    // hung up after the reply misses it, as it would with systemd.
    (void)sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "JobRemoved", "uoss", static_cast<uint32_t>(id), job.c_str(), unit.c_str(), result.c_str());
    return r;
}

int startUnit(sd_bus_message* m, void* userdata, sd_bus_error*) { return runUnitJob(m, *static_cast<Standin*>(userdata), "up"); }
int stopUnit(sd_bus_message* m, void* userdata, sd_bus_error*) { return runUnitJob(m, *static_cast<Standin*>(userdata), "down"); }

// ListUnitsByNames: "as" -> "a(ssssssouso)", one entry per name, as systemd gives it for
// units it has not loaded too (load state "not-found", inactive).
int listUnitsByNames(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Standin& s = *static_cast<Standin*>(userdata);
    std::vector<std::string> units;
    int r = readUnitList(m, units);
    if (r < 0) return r;
    s.record("ListUnitsByNames " + joined(units));
    if (refuseIfListed(s, m, joined(units), r)) return r;

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const std::string& unit : units) {
        auto known = s.activeStates.find(unit);
        const std::string state = known == s.activeStates.end() ? "inactive" : known->second;
        const char* load = wgQuickInstance(unit).empty() ? "not-found" : "loaded";
        const char* sub = state == "active" ? "exited" : state == "failed" ? "failed" : "dead";
        if (r >= 0)
            r = sd_bus_message_append(reply, "(ssssssouso)", unit.c_str(), "", load, state.c_str(), sub, "",
                                      "/org/freedesktop/systemd1/unit/standin", 0u, "", "/");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", disableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsByNames", "as", "a(ssssssouso)", listUnitsByNames, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Serves one client until it hangs up; the bus owns and closes fd.
void serve(int fd, Standin& s) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) {
        close(fd);
        std::fprintf(stderr, "systemd-standin: sd_bus_new: %s\n", std::strerror(-r));
        return;
    }
    sd_id128_t id;
    r = sd_id128_randomize(&id);
    if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
    // The client authenticates EXTERNAL with its uid, which sd-bus accepts when it matches
    // the socket's peer credentials.
    if (r >= 0) r = sd_bus_set_server(bus, 1, id);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", kManagerVtable, &s);
    if (r >= 0) r = sd_bus_start(bus);
    // A client that hangs up at once (a readiness probe) is no failure worth a word.
    if (r < 0 && r != -ECONNRESET && r != -ENOTCONN && r != -EPIPE)
        std::fprintf(stderr, "systemd-standin: cannot set up the connection: %s\n", std::strerror(-r));
    while (r >= 0) {
        r = sd_bus_process(bus, nullptr);
        if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
    }
    // A hang-up ends the loop with ECONNRESET or ENOTCONN; that is the normal way out.
    sd_bus_flush_close_unref(bus);
}

int listenOn(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "systemd-standin: socket path too long: %s\n", path.c_str());
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec, so wg-quick and the wireguard-go daemons it leaves behind hold no
    // client connection open.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("systemd-standin: socket");
        return -1;
    }
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 || listen(fd, 16) < 0) {
        std::fprintf(stderr, "systemd-standin: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--socket") options.socketPath = value;
        else if (name == "--record") options.recordFile = value;
        else if (name == "--config-dir") options.configDir = value;
        else if (name == "--fail-method") options.failMethods.insert(value);
        else if (name == "--job-result") options.jobResult = value;
        else return false;
    }
    return !options.socketPath.empty() && !options.recordFile.empty() && !options.configDir.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Standin s;
    if (!parseOptions(argc, argv, s.options)) {
        std::fprintf(stderr, "usage: %s --socket PATH --record FILE --config-dir DIR [--fail-method METHOD]... [--job-result RESULT]\n", argv[0]);
        return 2;
    }
    int listener = listenOn(s.options.socketPath);
    if (listener < 0) return 1;
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("systemd-standin: accept");
            return 1;
        }
        serve(fd, s);
    }
}
