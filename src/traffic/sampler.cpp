#include "traffic/sampler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "database/statements.hpp"
#include "database/traffic_statements.hpp"
#include "traffic/traffic_store.hpp"

namespace wendal::traffic {
namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Long enough for a device of many peers, short enough that a silent agent does not hold a
// round (and a stop) for long.
std::chrono::milliseconds agentLimit(std::chrono::seconds period) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp(period, std::chrono::seconds(5), std::chrono::seconds(25)));
}

}  // namespace

Sampler::Sampler(DbMap& db, const apiui::PushSettings& agent, SamplerSettings settings, std::string sampledBy)
    : db_(db),
      agent_(apiui::OutgoingSettings{agent, {}, {}}, apiui::OutgoingLimits{agentLimit(settings.period)}),
      settings_(settings),
      sampledBy_(std::move(sampledBy)),
      lastRoundMs_(steadyMs()) {}

Sampler::~Sampler() { stop(); }

void Sampler::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Sampler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    dropLock(true);
}

void Sampler::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const auto next = std::chrono::steady_clock::now() + settings_.period;
        tick();
        lock.lock();
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

bool Sampler::tick() {
    if (!session_ && !takeLock()) {
        observeLastRound();
        return false;
    }
    Status done = round();
    if (!done) {
        // Whatever failed, the session may be gone with the lock: start again from the lock
        // at the next period, and leave it to another replica meanwhile.
        if (!failing_) logLine("Traffic sampling failed: " + done.error().message);
        failing_ = true;
        dropLock(false);
        return false;
    }
    if (failing_) logLine("Traffic sampling works again");
    failing_ = false;
    return true;
}

bool Sampler::takeLock() {
    auto lease = db_.lease();
    if (!lease) return false;
    auto locked = lease->run(sql::kTryAdvisoryLock, {kSamplerLockKey});
    // Not taken: the connection goes back to the pool holding nothing.
    if (!locked || locked->rowCount() != 1 || locked->value(0, 0) != "t") return false;
    session_.emplace(std::move(lease).value());
    holding_ = true;
    maintainedDay_ = -1;
    logLine("This replica samples the traffic every " + std::to_string(settings_.period.count()) + " s");
    return true;
}

void Sampler::dropLock(bool unlockFirst) {
    if (!session_) return;
    // Closing the session ends its lock at the server, whatever state it was left in, but
    // only once the server has noticed; unlocking first lets another replica take over at
    // once.
    if (unlockFirst) (void)session_->run(sql::kAdvisoryUnlock, {kSamplerLockKey});
    session_->discard();
    session_.reset();
    holding_ = false;
}

void Sampler::observeLastRound() {
    auto since = db_.selectInt(sql::kLastRound);
    if (since && *since >= 0) lastRoundMs_ = steadyMs() - *since * 1000;
}

Status Sampler::round() {
    auto now = databaseNow(*session_);
    if (!now) return now.error();
    if (*now / kDay != maintainedDay_) {
        if (auto kept = maintainPartitions(*session_, *now, settings_.retentionDays); !kept) return kept;
        maintainedDay_ = *now / kDay;
    }
    auto servers = db_.select<WendalServer>(sql::kServers);
    if (!servers) return servers.error();
    std::vector<ServerRead> reads;
    std::set<int64_t> present;
    for (const WendalServer& server : *servers) {
        if (stopping()) return {};
        present.insert(server.id);
        auto status = agent_.readStatus(server);
        if (!status) {
            // Once per outage: its counters stay as they were, so its first round back
            // counts what moved meanwhile, not the whole counters again.
            if (unreachable_.insert(server.id).second)
                logLine("Traffic of server " + std::to_string(server.id) + " (" + server.wireguardInterface +
                        ") is not sampled while the config listener cannot report it: " + status.error().message);
            continue;
        }
        if (unreachable_.erase(server.id))
            logLine("Traffic of server " + std::to_string(server.id) + " (" + server.wireguardInterface +
                    ") is sampled again");
        reads.push_back({server.id, std::move(status->peers)});
    }
    std::erase_if(unreachable_, [&](int64_t id) { return !present.contains(id); });
    if (stopping()) return {};
    if (auto recorded = recordRound(*session_, reads, settings_.retentionDays, sampledBy_); !recorded)
        return recorded;
    lastRoundMs_ = steadyMs();
    return {};
}

bool Sampler::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

double Sampler::lagSeconds() const { return static_cast<double>(steadyMs() - lastRoundMs_.load()) / 1000.0; }

}  // namespace wendal::traffic
