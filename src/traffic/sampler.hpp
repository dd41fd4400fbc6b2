#pragma once
// The traffic sampler of `serve`: every period it reads each server's device through the
// host agent and stores what each client moved. Of several replicas on one database only
// the one holding a PostgreSQL advisory lock samples; the lock is held by a session of its
// own, so it frees when that replica dies and another takes it at its next try.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/ui/outgoing.hpp"
#include "database/db_map.hpp"

namespace wendal::traffic {

// Advisory lock keys are shared by everything that uses the database: "wendal" and 't'.
inline constexpr int64_t kSamplerLockKey = 0x77656e64616c74;

struct SamplerSettings {
    static constexpr std::chrono::seconds kDefaultPeriod{60};
    static constexpr int64_t kDefaultRetentionDays = 30;
    std::chrono::seconds period = kDefaultPeriod;     // TRAFFIC_SAMPLE_SECONDS
    int64_t retentionDays = kDefaultRetentionDays;  // TRAFFIC_RETENTION_DAYS
};

class Sampler {
public:
    // sampledBy names this replica in the database (host and process, say). The agent is
    // called as for a push, with a time limit of the period (5 s to 25 s).
    Sampler(DbMap& db, const apiui::PushSettings& agent, SamplerSettings settings, std::string sampledBy);
    ~Sampler();  // stops
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void start();
    // Ends the loop and waits for it: for the agent's read under way at most.
    void stop();

    // One period's work, as the loop does it: takes the lock if free, and samples while it
    // holds it. True when this replica sampled.
    bool tick();

    // Seconds since the last round by any replica ended, or since this sampler started
    // when none has; refreshed every period, also by replicas that do not sample. For the
    // metrics.
    double lagSeconds() const;
    bool holdsLock() const { return holding_.load(); }

private:
    void loop();
    bool takeLock();
    Status round();
    void observeLastRound();
    void dropLock(bool unlockFirst);
    bool stopping();

    DbMap& db_;
    apiui::Outgoing agent_;
    SamplerSettings settings_;
    std::string sampledBy_;

    std::optional<Lease> session_;  // holds the lock while set
    std::atomic<bool> holding_{false};
    int64_t maintainedDay_ = -1;
    std::set<int64_t> unreachable_;  // servers whose outage was logged
    bool failing_ = false;           // a failed round was logged
    std::atomic<int64_t> lastRoundMs_;  // steady clock, ms

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace wendal::traffic
