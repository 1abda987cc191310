#include "http/ReadyConnections.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/NoDestructor.h"
#include "base/WorkerPool.h"
#include "http/Socket.h"

namespace grumvale {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections are handed out only to exchanges that would have made the same one: the same server,
// the same trust in its certificate, the same wait limit on the transport.
std::string key_of(const UpstreamTarget& target, const ExchangeTimeouts& timeouts) {
    std::string key = target.host + '\n' + std::to_string(target.port) + '\n' + std::to_string(timeouts.wait.count());
    if (target.tls) key += "\ntls\n" + tls_trust_settings();
    return key;
}

}  // namespace

struct ReadyConnections::State : std::enable_shared_from_this<State> {
    struct Entry {
        std::unique_ptr<BufferedConnection> conn;
        SteadyClock::time_point expires;
    };
    struct Slot {
        std::deque<Entry> ready;  // oldest first
        std::size_t coming = 0;   // being made
        std::size_t claimed = 0;  // of those, the ones a taker waits for
    };

    Opener opener;
    std::size_t per_target;
    std::chrono::milliseconds idle_life;

    std::mutex mutex;
    std::condition_variable changed;  // a connection came or failed to, or closing: for takers
    // Only closing wakes the reaper early: a new arrival expires after every one it waits for.
    std::condition_variable reaper_wake;
    std::map<std::string, Slot> slots;
    bool reaping = false;  // a worker closes expired connections
    bool closing = false;

    State(Opener o, std::size_t n, std::chrono::milliseconds life) : opener(std::move(o)), per_target(n), idle_life(life) {}

    void drop_if_empty(std::map<std::string, Slot>::iterator it) {
        const Slot& slot = it->second;
        if (slot.ready.empty() && slot.coming == 0 && slot.claimed == 0) slots.erase(it);
    }

    // On a pooled worker: makes one connection and puts it with the ready ones.
    void make(const std::string& key, const UpstreamTarget& target, const ExchangeTimeouts& timeouts) {
        std::unique_ptr<BufferedConnection> conn;
        try {
            conn = opener(target, timeouts, Deadline::after(timeouts.whole, "exchange"));
        } catch (...) {
            // The exchange that needs a connection makes its own and meets the failure itself.
        }
        arrive(key, std::move(conn));
    }

    // One connection that was coming has come, or (null) will not.
    void arrive(const std::string& key, std::unique_ptr<BufferedConnection> conn) {
        bool start_reaper = false;
        {
            std::lock_guard lock(mutex);
            auto it = slots.find(key);
            --it->second.coming;
            if (conn && !closing) {
                it->second.ready.push_back(Entry{std::move(conn), SteadyClock::now() + idle_life});
                start_reaper = !reaping;
                reaping = true;
            } else {
                drop_if_empty(it);
            }
        }
        changed.notify_all();
        if (conn) conn->connClose();
        if (start_reaper) launch_reaper();
    }

    // The reaper waits for the earliest expiry, closes what has expired, and ends when nothing is
    // ready: an idle proxy keeps neither connections nor a waking thread.
    void launch_reaper() {
        class Reaper final : public PooledTask {
        public:
            explicit Reaper(std::shared_ptr<State> state) : state_(std::move(state)) {}
            void run() override { state_->reap(); }

        private:
            std::shared_ptr<State> state_;
        };
        try {
            run_pooled(std::make_unique<Reaper>(shared_from_this()));
        } catch (const std::exception&) {
            // Without a reaper nothing would close them: none are kept.
            close_all_ready(false);
        }
    }

    void reap() {
        std::unique_lock lock(mutex);
        while (true) {
            std::vector<std::unique_ptr<BufferedConnection>> expired;
            std::optional<SteadyClock::time_point> next;
            const auto now = SteadyClock::now();
            for (auto it = slots.begin(); it != slots.end();) {
                auto current = it++;
                auto& ready = current->second.ready;
                while (!ready.empty() && (closing || ready.front().expires <= now)) {
                    expired.push_back(std::move(ready.front().conn));
                    ready.pop_front();
                }
                if (!ready.empty() && (!next || ready.front().expires < *next)) next = ready.front().expires;
                drop_if_empty(current);
            }
            if (!expired.empty()) {
                lock.unlock();
                for (auto& conn : expired) conn->connClose();
                expired.clear();
                lock.lock();
                continue;  // more may have expired meanwhile
            }
            if (!next) {
                reaping = false;
                return;
            }
            reaper_wake.wait_until(lock, *next);
        }
    }

    // Closes every ready connection; with `closing`, later arrivals too.
    void close_all_ready(bool and_later) {
        std::vector<std::unique_ptr<BufferedConnection>> all;
        {
            std::lock_guard lock(mutex);
            if (and_later) closing = true;
            for (auto it = slots.begin(); it != slots.end();) {
                auto current = it++;
                for (auto& entry : current->second.ready) all.push_back(std::move(entry.conn));
                current->second.ready.clear();
                drop_if_empty(current);
            }
            if (!and_later) reaping = false;
        }
        changed.notify_all();
        reaper_wake.notify_all();
        for (auto& conn : all) conn->connClose();
    }
};

ReadyConnections::ReadyConnections(Opener opener, std::size_t per_target, std::chrono::milliseconds idle_life)
    : state_(std::make_shared<State>(std::move(opener), per_target, idle_life)) {}

ReadyConnections::~ReadyConnections() { state_->close_all_ready(true); }

void ReadyConnections::fill(const UpstreamTarget& target, const ExchangeTimeouts& timeouts) {
    std::string key;
    std::size_t wanted = 0;
    try {
        key = key_of(target, timeouts);
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return;
        State::Slot& slot = state_->slots[key];
        const std::size_t have = slot.ready.size() + slot.coming;
        if (have < state_->per_target) wanted = state_->per_target - have;
        slot.coming += wanted;
    } catch (const std::exception&) {
        return;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            fork_labelled("HTTP:connect_ahead",
                          [state = state_, key, target, timeouts] { state->make(key, target, timeouts); });
        } catch (const std::exception&) {
            state_->arrive(key, nullptr);
        }
    }
}

std::unique_ptr<BufferedConnection> ReadyConnections::take(const UpstreamTarget& target,
                                                           const ExchangeTimeouts& timeouts,
                                                           const std::optional<Deadline>& deadline) {
    const std::string key = key_of(target, timeouts);
    std::unique_lock lock(state_->mutex);
    while (true) {
        auto it = state_->slots.find(key);
        if (state_->closing || it == state_->slots.end()) return nullptr;
        State::Slot& slot = it->second;
        if (!slot.ready.empty()) {
            // The oldest: each is used well within its idle life, and fewer expire unused.
            std::unique_ptr<BufferedConnection> conn = std::move(slot.ready.front().conn);
            slot.ready.pop_front();
            state_->drop_if_empty(it);
            lock.unlock();
            if (conn->transport().open_and_quiet()) {
                conn->connSetDeadline(deadline);
                return conn;
            }
            // Closed by the server meanwhile (or it sent something unasked): never used.
            conn->connClose();
            conn.reset();
            lock.lock();
            continue;
        }
        if (slot.coming <= slot.claimed) {
            state_->drop_if_empty(it);
            return nullptr;
        }
        auto until = SteadyClock::now() + std::min<std::chrono::milliseconds>(timeouts.connect, kReadyConnectionWait);
        if (deadline && deadline->at < until) until = deadline->at;
        ++slot.claimed;
        const bool came = state_->changed.wait_until(
            lock, until, [&] { return state_->closing || !slot.ready.empty() || slot.coming < slot.claimed; });
        --slot.claimed;
        if (!came || slot.ready.empty()) {
            // Timed out, or what was coming failed: the caller makes its own.
            state_->drop_if_empty(state_->slots.find(key));
            return nullptr;
        }
    }
}

ReadyConnections::Counts ReadyConnections::counts() const {
    std::lock_guard lock(state_->mutex);
    Counts counts;
    for (const auto& [key, slot] : state_->slots) {
        counts.ready += slot.ready.size();
        counts.coming += slot.coming;
    }
    return counts;
}

std::unique_ptr<BufferedConnection> open_target_connection(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                           const std::optional<Deadline>& deadline) {
    return target.tls ? open_tls_connection(target.host, target.port, timeouts, deadline)
                      : open_plain_connection(target.host, target.port, timeouts, deadline);
}

ReadyConnections& ready_connections() {
    // Its workers hold the state, not the store: it may live until the process ends.
    static NoDestructor<ReadyConnections> store(open_target_connection, kReadyConnectionsPerTarget,
                                                kReadyConnectionIdleLife);
    return *store;
}

}  // namespace grumvale
