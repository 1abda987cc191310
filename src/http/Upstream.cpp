#include "http/Upstream.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include <poll.h>

#include "base/Console.h"
#include "base/NoDestructor.h"
#include "base/Log.h"
#include "base/Show.h"
#include "base/Util.h"
#include "http/Socket.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

namespace {

int port_or(const Uri& uri, int fallback, const std::string& what) {
    if (uri.port.size() <= 1) return fallback;
    std::optional<int> port = uri.port_number();
    if (!port || *port == 0) throw InternalError("Invalid port in " + what);
    return *port;
}

// Host and port of "host" or "host:port", read as an authority.
UpstreamTarget authority_target(const std::string& authority, const std::string& scheme, int default_port,
                                const std::string& what) {
    std::optional<Uri> uri = parse_absolute_uri(scheme + "//" + authority + "/");
    if (!uri || uri->host.empty()) throw InternalError("No host in " + what + ": " + show_string(authority));
    return UpstreamTarget{uri->host, port_or(*uri, default_port, what)};
}

struct SpareConnection {
    UpstreamTarget target;
    Socket socket;
    std::chrono::steady_clock::time_point opened;
};

class SpareConnections {
public:
    bool full() {
        std::lock_guard lock(mutex_);
        return kept_.size() >= kMaxSpareConnections;
    }

    void put(SpareConnection spare) {
        std::lock_guard lock(mutex_);
        if (kept_.size() < kMaxSpareConnections) kept_.push_back(std::move(spare));
    }

    // How many are kept for the target, connected or still connecting.
    std::size_t kept_for(const UpstreamTarget& target) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), [&](const SpareConnection& spare) {
            return spare.target == target;
        }));
    }

    // One to the target that is young enough, connected, and not closed by the server, if any; the
    // stale ones met on the way are closed (one still connecting is left).
    std::optional<Socket> take(const UpstreamTarget& target) {
        std::vector<SpareConnection> stale;
        std::optional<Socket> found;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = kept_.begin(); it != kept_.end();) {
                const short state = now - it->opened > kSpareConnectionLife ? POLLERR : readiness(it->socket);
                if (state != 0 && state != POLLOUT) {
                    stale.push_back(std::move(*it));
                    it = kept_.erase(it);
                } else if (state == POLLOUT && !found && it->target == target) {
                    found = std::move(it->socket);
                    it = kept_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return found;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }

private:
    // POLLOUT alone for a connection ready to use: connected, nothing to read, no hang-up or error (the
    // server has neither answered nor closed it); nothing for one still connecting.
    static short readiness(const Socket& socket) {
        pollfd probe{socket.fd(), POLLIN | POLLOUT | POLLRDHUP, 0};
        if (::poll(&probe, 1, 0) < 0) return POLLERR;
        return probe.revents;
    }

    std::mutex mutex_;
    std::deque<SpareConnection> kept_;
};

SpareConnections& spares() {
    static NoDestructor<SpareConnections> kept;
    return *kept;
}

// A connection to the target: one opened already, a spare, or a fresh one.
std::unique_ptr<BufferedConnection> connection_to(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                  const std::optional<Deadline>& deadline) {
    if (std::optional<Socket> spare = spares().take(target))
        return plain_connection_on(std::move(*spare), timeouts, deadline);
    return open_plain_connection(target.host, target.port, timeouts, deadline);
}

std::unique_ptr<BufferedConnection> plain_connection(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                     std::unique_ptr<BufferedConnection> opened) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    if (!opened) return connection_to(target, timeouts, deadline);
    opened->connSetDeadline(deadline);
    return opened;
}

// Closing a connection to the game server costs the thread tens of microseconds that no one waits
// for: a page request leaves it until its answer is sent.
void close_after_answer(std::unique_ptr<BufferedConnection> conn) {
    std::shared_ptr<BufferedConnection> closing(std::move(conn));
    after_answer([closing] { closing->connClose(); });
}

// Both exchanges run under one deadline from the start of the connect (or of the exchange, on a
// connection opened already) to the last byte of the body.
HttpResult<Response> send_plain_to(const UpstreamTarget& target, const Request& request,
                                   const ExchangeTimeouts& timeouts, const ReadLimits& limits = kUpstreamResponseLimits,
                                   std::unique_ptr<BufferedConnection> opened = nullptr,
                                   const std::function<void()>& meanwhile = {}) {
    std::unique_ptr<BufferedConnection> conn = plain_connection(target, timeouts, std::move(opened));
    auto result = http_exchange(*conn, normalize_request(request, {.close = true, .for_proxy = true}), limits, meanwhile);
    close_after_answer(std::move(conn));
    return result;
}

HttpResult<Response> send_tls(const Request& request, bool warn_without_length, const ExchangeTimeouts& timeouts,
                              const ReadLimits& limits = kUpstreamResponseLimits) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    // The host a plain request would go to without a proxy; the port is the URI's own.
    const std::string host = plain_target(request, std::nullopt).host;
    const int port = port_or(request.uri, 443, "request URI");
    auto conn = open_tls_connection(host, port, timeouts, deadline);
    conn->connPut(render_request_head(request));
    conn->connPut(request.body);
    conn->connFlush();
    auto head = read_response_head(*conn, limits.head);
    SwitchOptions options;
    options.limits = limits;
    options.warn_without_length = warn_without_length;
    // The body left with the head: an interim answer must not make it go twice.
    auto result = switch_response(*conn, true, true, std::move(head), request, options);
    conn->connClose();
    return result;
}

// An https request goes over TLS unless an upstream proxy is set: plain HTTP would carry the
// session's cookie in clear.
bool over_tls(const Uri& uri, const std::optional<std::string>& proxy) { return !proxy && uri.scheme == "https:"; }

ExchangeResult to_exchange_result(const Uri& uri, HttpResult<Response>&& result, const std::string& name) {
    if (!result.ok()) {
        const std::string& text = result.failure().text;
        console_line(name + ": " + text);
        throw InternalError(name + "[" + text + "]");
    }
    Response& response = result.value();
    return ExchangeResult{uri, std::move(response.body), std::move(response.headers), response.code};
}

}  // namespace

namespace {

// Starts spares to where a plain request for the base URI goes: as many as `more` gives for the number
// kept there already, within kMaxSpareConnections.
template <typename More>
void start_spares(const Uri& base, More more) {
    if (spares().full()) return;
    try {
        const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
        if (over_tls(base, proxy)) return;
        Request request;
        request.uri = base;
        const UpstreamTarget target = plain_target(request, proxy);
        for (std::size_t left = more(spares().kept_for(target)); left > 0 && !spares().full(); --left) {
            // Only started here: the request that opens it never waits for a connect or a name lookup.
            std::optional<Socket> socket = start_connect_to_address(target.host, target.port);
            if (!socket) return;
            spares().put(SpareConnection{target, std::move(*socket), std::chrono::steady_clock::now()});
        }
    } catch (const std::exception&) {
        // The exchanges connect, and report the failure, themselves.
    }
}

}  // namespace

void open_spare_connection(const Uri& base) {
    start_spares(base, [](std::size_t) { return std::size_t{1}; });
}

void keep_spare_connections(const Uri& base, std::size_t wanted) {
    start_spares(base, [wanted](std::size_t kept) { return kept < wanted ? wanted - kept : 0; });
}

std::size_t spare_connections() { return spares().size(); }

UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy) {
    if (proxy) return authority_target(*proxy, "proxy:", 80, std::string(kUseProxyServerSetting));
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header");
    if (request.uri.has_authority && !request.uri.host.empty())
        return UpstreamTarget{request.uri.host, port_or(request.uri, 80, "request URI")};
    throw InternalError("Request names no host: " + request.uri.display());
}

UriRequest make_request(const std::string& useragent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<FormPairs>& params, bool for_proxy) {
    Request request;
    request.uri = uri;
    if (cookie) request.headers.emplace_back("Cookie", *cookie);
    request.headers.emplace_back("User-Agent", useragent);
    if (params) {
        request.method = Method{MethodKind::POST, {}};
        request.body = form_encode_pairs(*params);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    } else {
        request.method = Method{MethodKind::GET, {}};
    }
    return {uri, normalize_request(std::move(request), {.close = false, .for_proxy = for_proxy})};
}

namespace {

HttpResult<Response> plain_or_tls_exchange(const UriRequest& request, const ReadLimits& limits) {
    const bool tls = over_tls(request.first, lookup_env(kUseProxyServerSetting));
    return log_http("doHTTPreq", [&] {
        return tls ? sendTLSHTTP(request.second, {}, limits) : sendPlainHTTP(request.second, {}, limits);
    });
}

}  // namespace

ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits) {
    return to_exchange_result(request.first, plain_or_tls_exchange(request, limits), "doHTTPreq");
}

std::optional<ExchangeResult> doHTTPreq_within(const UriRequest& request, const ReadLimits& limits) {
    HttpResult<Response> result = plain_or_tls_exchange(request, limits);
    if (!result.ok() && result.failure().body_too_large) return std::nullopt;
    return to_exchange_result(request.first, std::move(result), "doHTTPreq");
}

ExchangeResult doHTTPSreq(const UriRequest& request) {
    auto result = log_http("doHTTPSreq", [&] { return sendTLSHTTP(request.second); });
    return to_exchange_result(request.first, std::move(result), "doHTTPSreq");
}

HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_plain_to(plain_target(request, lookup_env(kUseProxyServerSetting)), request, timeouts, limits);
}

HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_tls(request, true, timeouts, limits);
}

// ---------------------------------------------------------------------------------------------
// Upstream request channels

namespace {

// A channel item's request as it goes on the wire: on a connection of its own, closed after it.
Request channel_request(const ConnChanItem& item) {
    return normalize_request(item.request, {.close = true, .for_proxy = true});
}

[[noreturn]] void raise_channel_failure(const HttpFailure& failure) {
    throw NetworkError("duzaVOZU error: [" + failure.text + "]");
}

ConnChanReply channel_reply(const Uri& uri, HttpResult<Response>&& result) {
    if (!result.ok()) raise_channel_failure(result.failure());
    return ConnChanResult{uri, std::move(result.value())};
}

}  // namespace

ConnChanReply serve_conn_item(const ConnChanItem& item, const ExchangeTimeouts& timeouts) {
    try {
        const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
        Request request = channel_request(item);
        // Over TLS, the end of the stream, which the TLS reader raises, is reported as on the plain path.
        HttpResult<Response> result = [&]() -> HttpResult<Response> {
            if (!over_tls(item.uri, proxy)) {
                const UpstreamTarget target = plain_target(request, proxy);
                std::function<void()> meanwhile;
                if (item.opens_next) meanwhile = [&] { item.opens_next->open(timeouts); };
                return send_plain_to(target, request, timeouts, kUpstreamResponseLimits,
                                     item.opened ? item.opened->take(target) : nullptr, meanwhile);
            }
            try {
                return send_tls(request, false, timeouts);
            } catch (const HttpFailureError& e) {
                return e.failure();
            }
        }();
        return channel_reply(item.uri, std::move(result));
    } catch (...) {
        // Whatever went wrong, the requester gets it: no reply slot is ever left empty.
        return ConnChanReply(std::current_exception());
    }
}

LaterRead::LaterRead() = default;
LaterRead::~LaterRead() = default;

void LaterRead::allow() {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::Pending) stage_ = Stage::Allowed;
}

bool LaterRead::start(const ConnChanItem& item, const ExchangeTimeouts& timeouts) {
    std::lock_guard lock(mutex_);
    const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
    if (stage_ != Stage::Allowed || over_tls(item.uri, proxy)) {
        stage_ = Stage::Whole;
        started_.notify_all();
        return false;
    }
    uri_ = item.uri;
    reply_ = item.reply;
    timeouts_ = timeouts;
    try {
        request_ = channel_request(item);
        const UpstreamTarget target = plain_target(request_, proxy);
        conn_ = plain_connection(target, timeouts, item.opened ? item.opened->take(target) : nullptr);
        try {
            send_request(*conn_, request_);
        } catch (const HttpFailureError& e) {
            raise_channel_failure(e.failure());
        }
        stage_ = Stage::Sent;
    } catch (...) {
        conn_.reset();
        reply_->fill(ConnChanReply(std::current_exception()));
        stage_ = Stage::Done;
    }
    started_.notify_all();
    return true;
}

void LaterRead::finish() {
    // Held while the answer is read: the channel's next item waits for it as it would have.
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return stage_ != Stage::Allowed; });
    if (stage_ != Stage::Sent) return;
    stage_ = Stage::Done;
    ConnChanReply reply = [&]() -> ConnChanReply {
        try {
            // The answer is waited for from when it is first needed: it may have come long since.
            conn_->connSetDeadline(Deadline::after(timeouts_.whole, "exchange"));
            HttpResult<Response> result = read_exchange_response(*conn_, request_);
            close_after_answer(std::move(conn_));
            return channel_reply(uri_, std::move(result));
        } catch (...) {
            return ConnChanReply(std::current_exception());
        }
    }();
    conn_.reset();
    reply_->fill(std::move(reply));
}

NextConnection::NextConnection() = default;
NextConnection::~NextConnection() = default;

void NextConnection::expect(const Uri& uri, const Request& request) {
    const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
    if (over_tls(uri, proxy)) return;
    try {
        UpstreamTarget target = plain_target(request, proxy);
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    } catch (const std::exception&) {
        // The item's own turn reports it.
    }
}

void NextConnection::open(const ExchangeTimeouts& timeouts) {
    std::lock_guard lock(mutex_);
    if (!target_ || conn_) return;
    try {
        conn_ = connection_to(*target_, timeouts, std::nullopt);
    } catch (const std::exception&) {
        // The item connects, and reports the failure, in its own turn.
    }
}

std::unique_ptr<BufferedConnection> NextConnection::take(const UpstreamTarget& target) {
    std::lock_guard lock(mutex_);
    if (!conn_ || target_ != target) return nullptr;
    return std::move(conn_);
}

ConnChan new_conn_channel() {
    // The item whose answer is still to be read: it is read before the next item is sent. Only the
    // serving item touches it, and items are served one at a time.
    auto unread = std::make_shared<std::shared_ptr<LaterRead>>();
    return std::make_shared<ServedQueue<ConnChanItem>>("HTTPlow:slowconnchan", [unread](ConnChanItem& item) {
        if (std::shared_ptr<LaterRead> before = std::exchange(*unread, nullptr)) before->finish();
        if (item.read_later && item.read_later->start(item)) {
            *unread = item.read_later;
            return;
        }
        item.reply->fill(serve_conn_item(item));
    });
}

}  // namespace grumvale
