#include "proxy/Gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <system_error>

#include "base/Console.h"
#include "base/WorkerPool.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "base/Session.h"
#include "base/Globals.h"
#include "proxy/Responses.h"

namespace grumvale {

Listener::Listener(in_addr_t address, int port) {
    if (port < 0 || port > 65535) throw InternalError("port out of range: " + std::to_string(port));
    socket_ = newTcpSocket();
    int fd = socket_.fd();
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        raise_errno("setsockopt SO_REUSEADDR");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        raise_errno("bind");
    if (::listen(fd, 128) != 0) raise_errno("listen");
    // The accept loop takes every pending connection in one pass and stops when none is left.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        raise_errno("fcntl O_NONBLOCK");
    // Close-on-exec like every descriptor here, so no child (a browser launch, a script's command)
    // holds it; the write end never blocks, however many connections end or wake the loop.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) raise_errno("pipe");
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
}

int Listener::port() const {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        raise_errno("getsockname");
    return ntohs(sa.sin_port);
}

void Listener::wake() const {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.fd(), &b, 1);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Not raised: the server runs all the same, with fewer connections waiting at once.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        console_line(std::string("WARNING: open file limit not raised: ") + std::generic_category().message(errno));
}

namespace {

// Accept failures that pass: the connection went away, or descriptors or memory ran short for a
// moment (idle browser connections each hold one). The server must outlive them.
bool accept_failure_passes(int error) {
    switch (error) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPERM: case EPROTO: case ENOPROTOOPT: case ENETDOWN:
        case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case EOPNOTSUPP:
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return true;
        default:
            return false;
    }
}

bool short_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Reads and discards what the client still sends, up to kMaxDrainBytes and for at most `wait`, after
// the server has ended its own side: the answer then reaches the client instead of a reset. With no
// wait only what has arrived already is discarded, so that the accept loop never waits for a client.
void drain_socket(int fd, std::chrono::milliseconds wait) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t discarded = 0;
    char buf[16 * 1024];
    while (discarded < kMaxDrainBytes) {
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
            discarded += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// One accepted connection that the loop holds: its request still arriving, or whole and waiting for
// a reading slot.
struct Held {
    Socket socket;
    std::chrono::steady_clock::time_point since;
    bool ready;             // the server was ready when it was accepted
    std::string received{};  // what has come of the request, read off the socket
    RequestExtent extent{};  // where the request ends in it
    int error = 0;           // the socket's error, when reading failed
};

// A connection with its reading slot, ready to be read and answered.
struct Claimed {
    std::shared_ptr<BufferedConnection> conn;
    ConnectionHooks hooks;
    bool ready;  // the server was ready when it was accepted
};

// Reads and answers a claimed connection; the slot is freed on every way out, a failure too.
void serve_claimed(const Claimed& claimed, ServerShared& shared) {
    struct Release {
        const std::function<void()>& release;
        ~Release() { release(); }
    } guard{claimed.hooks.request_read};
    if (claimed.ready) {
        serve_connection(*claimed.conn, shared, claimed.hooks);
    } else {
        serve_not_ready(*claimed.conn, claimed.hooks);
    }
}

// The gate between accepting and reading: connections wait here, holding no thread, until their
// whole request has arrived, and then until one of the reading slots is free. The gate reads what
// arrives into the connection's own buffer, as far as the request reaches, and hands the bytes on
// with the connection. One epoll set watches the listener, the wake pipe and the arriving requests
// (level-triggered: what is left unread after a connection's turn is reported again at once).
class Gate {
public:
    Gate(std::shared_ptr<const Listener> listener, std::shared_ptr<ServerShared> shared)
        : listener_(std::move(listener)),
          shared_(std::move(shared)),
          reading_(std::make_shared<std::atomic<std::size_t>>(0)),
          draining_(std::make_shared<std::atomic<std::size_t>>(0)),
          slot_wanted_(std::make_shared<std::atomic<bool>>(false)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          scratch_(std::make_unique_for_overwrite<char[]>(kScratchBytes)) {
        if (epoll_.fd() < 0) raise_errno("epoll_create1");
        control(EPOLL_CTL_ADD, listener_->fd(), EPOLLIN, kListenerId);
        control(EPOLL_CTL_ADD, listener_->wake_fd(), EPOLLIN, kWakeId);
    }

    // Leaves the listener alone (while descriptors are short) or watches it again.
    void watch_listener(bool on) {
        if (on == listening_) return;
        control(EPOLL_CTL_MOD, listener_->fd(), on ? std::uint32_t{EPOLLIN} : 0u, kListenerId);
        listening_ = on;
    }

    // A new connection; past the bound the one waiting longest is answered and closed.
    void add(Held held) {
        // Most clients send the request with the connect: then it is here already, and the connection
        // goes straight on without a round through the epoll set.
        switch (take(held)) {
            case Arrival::Whole:
                queued_.push_back(std::move(held));
                return;
            case Arrival::Gone:
                gone_.push_back(std::move(held));
                return;
            case Arrival::Partial:
                break;
        }
        const std::uint64_t id = next_id_++;
        control(EPOLL_CTL_ADD, held.socket.fd(), EPOLLIN | EPOLLRDHUP, id);
        arriving_.emplace(id, std::move(held));
        if (arriving_.size() > kMaxConnectionsWaiting)
            refuse_longest_waiting("Too many connections waiting for their request");
    }

    // Answers and closes the connection waiting longest, when descriptors have run short: a new
    // connection, likely a player's, matters more than one whose request has not come for the longest.
    bool make_room() {
        if (arriving_.empty()) return false;
        refuse_longest_waiting("Too many connections waiting for their request");
        return true;
    }

    // How long the next wait may last before a request's time is up (-1: no limit).
    int next_wait() const {
        if (arriving_.empty()) return -1;
        auto next = arriving_.begin()->second.since + kMaxRequestWait - std::chrono::steady_clock::now();
        return static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next).count() + 1));
    }

    struct Woken {
        bool listener = false;
        bool pipe = false;
    };

    // Waits up to the time-out; requests that have arrived whole move on to wait for a reading slot.
    Woken wait(int timeout_ms) {
        epoll_event events[64];
        int n = ::epoll_wait(epoll_.fd(), events, 64, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) return {};
            raise_errno("epoll_wait");
        }
        Woken woken;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListenerId) {
                woken.listener = true;
            } else if (id == kWakeId) {
                woken.pipe = true;
            } else if (auto it = arriving_.find(id); it != arriving_.end()) {
                switch (take(it->second)) {
                    case Arrival::Whole:
                        leave_epoll(it);
                        queued_.push_back(std::move(it->second));
                        arriving_.erase(it);
                        break;
                    case Arrival::Gone:
                        leave_epoll(it);
                        gone_.push_back(std::move(it->second));
                        arriving_.erase(it);
                        break;
                    case Arrival::Partial:
                        break;
                }
            }
        }
        return woken;
    }

    // Answers the requests whose time is up or whose bytes are more than the gate holds, and hands
    // waiting connections to threads while reading slots are free.
    void step() {
        const auto now = std::chrono::steady_clock::now();
        while (!arriving_.empty() && now - arriving_.begin()->second.since >= kMaxRequestWait) {
            const bool head_whole = arriving_.begin()->second.extent.head_whole();
            refuse_longest_waiting(std::string(head_whole ? "Request body" : "Request head") + " not complete within " +
                                   std::to_string(kMaxRequestWait.count()) + " s");
        }
        while (bytes_held_ > kMaxBytesWaiting && !arriving_.empty())
            refuse_longest_waiting("Too many request bytes waiting");
        while (true) {
            while (!queued_.empty() && *reading_ < kMaxConnectionsReading) {
                Held h = std::move(queued_.front());
                queued_.pop_front();
                hand_over(std::move(h));
            }
            if (queued_.empty()) {
                *slot_wanted_ = false;
                return;
            }
            // Every slot is taken: the thread that frees one wakes the loop. A slot freed before the
            // request was seen is found by looking once more.
            *slot_wanted_ = true;
            if (*reading_ >= kMaxConnectionsReading) return;
        }
    }

private:
    static constexpr std::uint64_t kListenerId = 0, kWakeId = 1;
    static constexpr std::size_t kScratchBytes = 64 * 1024;  // one receive

    void control(int op, int fd, std::uint32_t events, std::uint64_t id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_.fd(), op, fd, &ev) != 0) raise_errno("epoll_ctl");
    }

    void leave_epoll(std::map<std::uint64_t, Held>::iterator it) {
        ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, it->second.socket.fd(), nullptr);
    }

    // Where a connection's request stands: still arriving; ready for its reader (the request is
    // whole, or the client ended its side after sending some of it); or gone, the client having ended
    // the connection before it sent a byte, or the connection having failed.
    enum class Arrival { Partial, Whole, Gone };

    // Reads what has come of the connection's request, at most a turn's worth, and no further once
    // the request is whole.
    Arrival take(Held& h) {
        std::size_t turn = 0;
        while (turn < kReadBytesPerTurn) {
            ssize_t n = ::recv(h.socket.fd(), scratch_.get(), std::min(kScratchBytes, kReadBytesPerTurn - turn),
                               MSG_DONTWAIT);
            if (n > 0) {
                const auto got = static_cast<std::size_t>(n);
                h.received.append(scratch_.get(), got);
                bytes_held_ += got;
                turn += got;
                if (h.extent.whole(h.received)) return Arrival::Whole;
                continue;
            }
            if (n == 0) return h.received.empty() ? Arrival::Gone : Arrival::Whole;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Arrival::Partial;
            h.error = errno;
            return Arrival::Gone;
        }
        return Arrival::Partial;  // more has come: the next wait reports it again
    }

    // The held connection leaves the gate; its bytes are no longer the gate's to count.
    std::string leave_gate(Held& h) {
        bytes_held_ -= h.received.size();
        return std::exchange(h.received, std::string());
    }

public:
    // Answers the connections that their clients ended before sending anything (a browser drops the
    // spare connections it opened ahead of need), as a reader would answer them, and those whose
    // socket failed. They have nothing to read, so they take neither a reading slot nor a thread;
    // they are answered at the loop's next pass, after the requests that came with them have been
    // handed on.
    void answer_gone() {
        for (Held& h : gone_) {
            leave_gate(h);
            // What the reader would have made of the end of the stream or of the failed receive.
            const HttpFailure failure =
                h.error == 0 ? HttpFailure::closed()
                             : HttpFailure::stream(std::string("receiveHTTP ") +
                                                   std::system_error(h.error, std::generic_category(), "recv").what());
            send_now(h.socket.fd(), h.ready ? unreadable_request_answer(failure) : not_ready_answer());
            // Nothing more will come: the close follows the answer, with nothing to drain.
            h.socket.close();
        }
        gone_.clear();
    }

private:
    void refuse_longest_waiting(const std::string& why) {
        auto it = arriving_.begin();
        leave_epoll(it);
        leave_gate(it->second);
        refuse(it->second, why);
        arriving_.erase(it);
    }

    static void refuse(Held& h, const std::string& why) {
        answer_unread(h.socket.fd(), unreadable_request_answer(HttpFailure::stream("receiveHTTP " + why)));
        h.socket.close();
    }

    // Answers on the loop's thread without waiting: the small answer fits the empty send buffer, and
    // what has arrived is discarded so that the close does not reset the connection.
    static void answer_unread(int fd, Response answer) {
        send_now(fd, std::move(answer));
        drain_socket(fd, std::chrono::milliseconds{0});
    }

    // Writes the answer, with "Connection: close", without waiting: it is small, and the connection's
    // send buffer is empty.
    static void send_now(int fd, Response answer) {
        answer = with_connection_close(std::move(answer));
        std::string bytes = render_response_head(answer) + answer.body;
        [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // Takes a reading slot for the connection; the slot is freed once, on every way out.
    Claimed claim_slot(Held h) {
        const int fd = h.socket.fd();
        auto reading = reading_;
        auto wanted = slot_wanted_;
        auto listener = listener_;
        ++*reading;
        // Frees the slot once, and wakes the loop when a connection waits for it (a wake per
        // connection would cost the loop a pass and three system calls each).
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto release = [reading, wanted, released, listener] {
            if (released->exchange(true)) return;
            --*reading;
            if (*wanted) listener->wake();
        };
        try {
            auto conn = std::shared_ptr<BufferedConnection>(browser_connection(std::move(h.socket), leave_gate(h)));
            // The answer is out before the drain: a client that goes on sending, or sends nothing, holds
            // no slot while it is drained, and only so many drains wait for one.
            auto drain = [fd, release, draining = draining_] {
                release();
                const bool wait = draining->fetch_add(1) < kMaxConnectionsDraining;
                drain_socket(fd, wait ? kMaxDrainTime : std::chrono::milliseconds{0});
                --*draining;
            };
            return Claimed{conn, ConnectionHooks{release, drain}, h.ready};
        } catch (...) {
            release();
            throw;
        }
    }

    // Gives the connection a reading slot and a thread of its own. When no thread can be had, the slot
    // is freed, the failure printed and the connection answered 503 here and closed (any other failure
    // is raised again).
    void hand_over(Held h) {
        const int fd = h.socket.fd();
        try {
            Claimed claimed = claim_slot(std::move(h));
            std::function<void()> release = claimed.hooks.request_read;
            try {
                fork_labelled("grv:handleconn", [claimed, shared = shared_] { serve_claimed(claimed, *shared); });
            } catch (const std::system_error& e) {
                release();
                console_line(std::string("proxyError IO: ") + e.what());
                // The connection closes as `claimed` goes.
                answer_unread(fd, no_thread_answer());
            } catch (...) {
                release();
                throw;
            }
        } catch (const std::system_error& e) {
            console_line(std::string("proxyError IO: ") + e.what());
        } catch (const std::exception& e) {
            console_line(std::string("proxyError Some: ") + e.what());
            throw;
        }
    }

private:
    std::shared_ptr<const Listener> listener_;  // woken by the threads that free a slot
    std::shared_ptr<ServerShared> shared_;
    std::shared_ptr<std::atomic<std::size_t>> reading_;  // shared with the threads that release
    std::shared_ptr<std::atomic<std::size_t>> draining_;  // shared with the threads that drain
    std::shared_ptr<std::atomic<bool>> slot_wanted_;     // a connection waits for a reading slot
    Socket epoll_;                                       // closed like a socket
    bool listening_ = true;
    std::uint64_t next_id_ = 2;
    std::map<std::uint64_t, Held> arriving_;  // by id, which is the order of arrival
    std::deque<Held> queued_;                 // request whole, waiting for a slot
    std::size_t bytes_held_ = 0;              // received by the connections waiting here
    std::unique_ptr<char[]> scratch_;         // one receive, appended to a connection's bytes
    std::vector<Held> gone_;                  // ended by the client before a byte came, to be answered
};

void empty_wake_pipe(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// The accept loop: accepts, and hands each connection whose request has come to a pooled thread of
// its own ("grv:handleconn"), until the shutdown flag is set.
class AcceptLoop {
public:
    AcceptLoop(std::shared_ptr<const Listener> listener, std::shared_ptr<ServerShared> shared,
               const std::atomic<bool>& ready)
        : listener_(std::move(listener)), shared_(std::move(shared)), ready_(ready), gate_(listener_, shared_) {}

    // Runs the loop here until the shutdown flag is set; raises what ended it by failing.
    void run() {
        while (!shared_->channels.global->shutdown_flag) pass();
    }

private:
    // One wait and what it brought.
    void pass() {
        const Listener& listener = *listener_;
        gate_.answer_gone();
        auto now = std::chrono::steady_clock::now();
        const bool backing_off = now < backoff_until_;
        gate_.watch_listener(!backing_off);
        int timeout = gate_.next_wait();
        if (backing_off) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_until_ - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        Gate::Woken woken = gate_.wait(timeout);
        if (woken.pipe) empty_wake_pipe(listener.wake_fd());
        gate_.step();
        for (int accepted = 0; woken.listener && accepted < kAcceptBatch; ++accepted) {
            // Close-on-exec: a child that inherited a browser connection would keep its answer from ending.
            int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                gate_.add(Held{Socket(conn), std::chrono::steady_clock::now(), ready_.load()});
                gate_.step();
                continue;
            }
            int error = errno;
            if (!accept_failure_passes(error)) raise_errno(error, "accept");
            if (short_of_resources(error)) {
                auto at = std::chrono::steady_clock::now();
                if (!reported_ || at - reported_at_ >= kShortageReportInterval) {
                    console_line("proxyError IO: accept: " + std::generic_category().message(error));
                    reported_ = true;
                    reported_at_ = at;
                }
                // The listener stays ready: with a descriptor freed the next pass accepts at once.
                if (!(error == EMFILE && gate_.make_room()))
                    backoff_until_ = std::chrono::steady_clock::now() + kAcceptBackoff;
            }
            break;
        }
    }

    std::shared_ptr<const Listener> listener_;
    std::shared_ptr<ServerShared> shared_;
    const std::atomic<bool>& ready_;
    Gate gate_;
    bool reported_ = false;  // a shortage was printed, at reported_at_
    std::chrono::steady_clock::time_point reported_at_{};
    std::chrono::steady_clock::time_point backoff_until_{};  // the listener is left alone until then
};

}  // namespace

void accept_loop(const std::shared_ptr<const Listener>& listener, const std::shared_ptr<ServerShared>& shared,
                 const std::atomic<bool>& ready) {
    AcceptLoop(listener, shared, ready).run();
}

}  // namespace grumvale
