#pragma once
// The accepting side of the browser-facing server: the listener, the gate where connections wait
// without a thread until their request head has arrived whole, and the threads ("grv:handleconn")
// that read and answer them. proxy/Startup sets it all up.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/Fd.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "proxy/Server.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Bounds of the accepting side.

// Connections whose request is being read at once, each on a thread of its own. A connection is
// handed to a thread only once its head has arrived whole, so a slow client holds a descriptor, not
// a thread, and a player's own requests are read at once however many slow clients are connected.
inline constexpr std::size_t kMaxConnectionsReading = 32;
// Connections whose head is still arriving; past it the one waiting longest gets the
// unreadable-request answer, so that a new connection is never refused for an old, stuck one.
inline constexpr std::size_t kMaxConnectionsWaiting = 1024;
// How long a head may take to arrive whole before the connection gets the unreadable-request answer.
inline constexpr std::chrono::seconds kMaxHeadWait{30};
// A head not whole within this many bytes is handed to a thread all the same (its reader decides).
inline constexpr std::size_t kHeadPeekBytes = 8 * 1024;
// What the server reads and discards, after answering a request it could not read, before closing:
// the client gets the answer instead of a reset.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxDrainTime{2000};
// How long the accept loop leaves the listening socket alone while memory or descriptors are short
// and no waiting connection can make room: the pending connection stays ready, so trying again at
// once would only spin.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// While they stay short, the shortage is printed at most this often.
inline constexpr std::chrono::seconds kShortageReportInterval{10};
// Connections accepted in one pass of the accept loop while more are pending: a burst of connections
// costs one wait, not one each, and the gate still gets its turn between passes.
inline constexpr int kAcceptBatch = 16;
// ---------------------------------------------------------------------------------------------

// Whether the bytes received so far hold a whole request head (leading empty lines skipped, then a
// line up to the first empty line).
bool head_arrived(std::string_view received);

// The listening socket and the pipe that wakes the accept loop.
class Listener {
public:
    // Binds to the address and port (0: any free port) and listens. Failures are raised.
    Listener(in_addr_t address, int port);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const;
    // Ends the accept loop's current wait; never blocks.
    void wake() const;
    int fd() const { return socket_.fd(); }
    int wake_fd() const { return wake_read_.fd(); }

private:
    Socket socket_;
    Fd wake_read_;
    Fd wake_write_;
};

// Accepts connections until the shutdown flag is set. A connection waits, holding no thread, until
// its head has arrived whole, then is read and answered on a thread "grv:handleconn" of its own (at
// most kMaxConnectionsReading being read at once); one accepted while `ready` was false is answered
// 503. Nothing here waits for a client. The loop runs on the calling thread and on pooled threads in
// turn (the thread that accepts a connection on an idle server answers it itself); this returns once
// it has ended, wherever, and raises what ended it.
void accept_loop(const std::shared_ptr<const Listener>& listener, const std::shared_ptr<ServerShared>& shared,
                 const std::atomic<bool>& ready);

}  // namespace grumvale
