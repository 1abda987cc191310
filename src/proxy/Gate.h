#pragma once
// The accepting side of the browser-facing server: the listener, the gate where connections wait
// without a thread until their request has arrived whole, and the threads ("grv:handleconn")
// that read and answer them. proxy/Startup sets it all up.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/Fd.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "proxy/Server.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Bounds of the accepting side.

// Connections whose request is being read at once, each on a thread of its own. A connection is
// handed to a thread only once its whole request has arrived, head and body, so a slow or silent
// client holds a descriptor and the bytes it sent, never a thread or a slot, and a reader holds its
// slot only while it reads the request from memory.
inline constexpr std::size_t kMaxConnectionsReading = 32;
// Connections whose request is still arriving; past it the one waiting longest gets the
// unreadable-request answer, so that a new connection is never refused for an old, stuck one.
inline constexpr std::size_t kMaxConnectionsWaiting = 1024;
// How long a request, head and body, may take to arrive whole before the connection gets the
// unreadable-request answer.
inline constexpr std::chrono::seconds kMaxRequestWait{30};
// Bytes of arriving requests held at once, past which the connection waiting longest gets the
// unreadable-request answer: room for two of the largest requests a reader takes (a body and its
// chunked framing each up to the body bound, a head and trailers each up to the head bound).
inline constexpr std::size_t kMaxBytesWaiting = 4 * (kMaxRequestBodyBytes + kMaxRequestHeadBytes);
// What is read of one connection in one pass of the loop: a large body arriving fast takes turns
// with the other connections instead of holding up the loop.
inline constexpr std::size_t kReadBytesPerTurn = 64 * 1024;
// What the server reads and discards, after answering a request it could not read, before closing:
// the client gets the answer instead of a reset.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxDrainTime{2000};
// Connections drained at once with that wait, each on its thread (but without a reading slot); past
// it only what has arrived is discarded, so that clients refused in numbers cannot pile up threads.
inline constexpr std::size_t kMaxConnectionsDraining = 32;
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

// Raises the soft limit of open descriptors to the hard limit: every waiting connection holds one,
// and the usual soft limit (1024) is about what the waiting connections alone may take.
void raise_open_file_limit();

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
// its request (head and body) has arrived whole, then is read and answered on a thread
// "grv:handleconn" of its own (at most kMaxConnectionsReading being read at once); one accepted while
// `ready` was false is answered 503. Nothing here waits for a client. The loop runs on the calling thread and on pooled threads in
// turn (the thread that accepts a connection on an idle server answers it itself); this returns once
// it has ended, wherever, and raises what ended it.
void accept_loop(const std::shared_ptr<const Listener>& listener, const std::shared_ptr<ServerShared>& shared,
                 const std::atomic<bool>& ready);

}  // namespace grumvale
