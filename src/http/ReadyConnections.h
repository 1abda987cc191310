#pragma once
// Connections to the game server made before an exchange needs them: the connect, the name lookup
// and the TLS handshake take two round trips or more, and a page should not wait for them. Each
// exchange still has a connection of its own; only the making of it moves ahead.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/Message.h"

namespace grumvale {

// Where an exchange goes, and how.
struct UpstreamTarget {
    std::string host;
    int port = 80;
    bool tls = false;
    bool operator==(const UpstreamTarget&) const = default;
};

// A new connection to the target: a TCP connection, and over it a verified TLS session for a TLS
// target. Failures raise as the socket layer's do.
std::unique_ptr<BufferedConnection> open_target_connection(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                           const std::optional<Deadline>& deadline);

// Ready connections kept per target, those on their way counted. Back to back, a page turn uses two
// (the page and the status behind it), one a round trip after the other, and each takes two round
// trips to make: with three, one is ready while two are made.
inline constexpr std::size_t kReadyConnectionsPerTarget = 3;
// How long a ready connection waits for its exchange before it is closed. Well below the time web
// servers give a new connection to send its request (20 s and more) and below the shortest idle
// keep-alive time in common use (5 s), so that the server has not given up on it when it is used;
// long enough to cover a player's quick clicks.
inline constexpr std::chrono::seconds kReadyConnectionIdleLife{4};
// How long an exchange waits for a connection that is on its way before it makes its own. A connect
// takes a round trip or two; one that has taken a second has met a lost SYN or a full accept queue,
// and waits for a retransmission that a connection of the exchange's own may well beat.
inline constexpr std::chrono::milliseconds kReadyConnectionWait{1000};

class ReadyConnections {
public:
    // How a connection is made: the same way an exchange would make its own.
    using Opener = std::function<std::unique_ptr<BufferedConnection>(const UpstreamTarget&, const ExchangeTimeouts&,
                                                                     const std::optional<Deadline>&)>;

    ReadyConnections(Opener opener, std::size_t per_target, std::chrono::milliseconds idle_life);
    // Closes the ready connections; those still on their way are closed when they arrive.
    ~ReadyConnections();
    ReadyConnections(const ReadyConnections&) = delete;
    ReadyConnections& operator=(const ReadyConnections&) = delete;

    // Starts making connections to the target, each on a pooled thread, until the target has its
    // bound ready or on their way. Never waits and never raises: a connection that cannot be made is
    // left to the exchange that needs it, which then fails with the reason itself.
    void fill(const UpstreamTarget& target, const ExchangeTimeouts& timeouts);
    // A ready connection to the target that is still open and quiet, its deadline set; when none is
    // ready but one is on its way, that one (a new connect would come no sooner), waited for within
    // kReadyConnectionWait and the deadline. Null when there is none: the caller makes its own.
    std::unique_ptr<BufferedConnection> take(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                             const std::optional<Deadline>& deadline);

    // Connections ready and on their way, over all targets; for tests.
    struct Counts {
        std::size_t ready = 0;
        std::size_t coming = 0;
    };
    Counts counts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The store every upstream exchange of the proxy takes its connection from.
ReadyConnections& ready_connections();

}  // namespace grumvale
