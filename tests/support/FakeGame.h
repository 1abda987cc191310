#pragma once
// A fake game server for C++ tests and benchmarks, on 127.0.0.1 (a FakeUpstream underneath), that
// answers what Grumvale asks of the game, per PHPSESSID cookie:
//   "/" and "/login.php"       the login form with a fresh challenge, and the challenge login;
//   "/api.php"                 the status and inventory object, item descriptions;
//   "/actionbar.php"           fetch ("action=fetch") and store (POST "action=set" with the pwd);
//   "/submitnewchat.php"       the "/whois <name>" reply with the player link, other messages echoed;
//   "/logout.php"              ends the session;
//   any other path             a game page (set_page, or a small page that names the path).
// A request without a known session is sent to "login.php", every request during maintenance to
// "maint.php", and a character between lives to "afterlife.php", as the game sends a browser there.
// Routes set with on() answer their path before all of this.
//
// GameContext is the other half: a page-request context wired to such a server as the server wires
// one (getpage over a session channel, the status function on the session's status slot, text logs
// written by a log writer thread).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/WorkerPool.h"
#include "base/Context.h"
#include "base/Log.h"
#include "support/FakeSession.h"
#include "support/FakeUpstream.h"
#include "support/TestEnv.h"

namespace grumvale::test {

struct FakeCharacter {
    std::string name = "Tester";
    std::int64_t turns = 100;
    std::int64_t ascensions = 2;
    std::int64_t days = 5;
    std::string pwd = "pwd123";
    Json inventory = Json::object();  // item id -> count, as the API lists them
    std::string actionbar = "{}";     // the stored action-bar document, as text
    int actionbar_stores = 0;         // stores accepted so far
    bool afterlife = false;           // between lives: the game sends every request to "afterlife.php"
    bool invalid_api_json = false;    // the status reply of "/api.php" is not JSON
};

// The API status object the game gives for the character: "status" (numbers as the game writes them,
// in strings) and "inventory".
Json api_status_of(const FakeCharacter& character);

// A request as the game reads it.
struct GameRequest {
    const ReceivedRequest& received;
    Uri uri;                      // the request target (absolute when sent through a proxy)
    Params query;                        // decoded pairs of the query
    Params form;                         // decoded pairs of a form POST body
    std::optional<std::string> session;  // the PHPSESSID value of the Cookie header

    // The first value of the name in the form, else in the query.
    std::optional<std::string> param(std::string_view name) const;
};

class FakeGame {
public:
    using Route = std::function<Reply(const GameRequest&)>;

    FakeGame();
    // TLS options as FakeUpstream takes them (the login over HTTPS).
    explicit FakeGame(FakeUpstream::Options options);
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    // "http://127.0.0.1:<port>/" (or the https form of the upstream).
    Uri base_uri() const;
    std::string url(std::string_view path) const { return upstream_->url(path); }
    FakeUpstream& upstream() { return *upstream_; }
    std::vector<ReceivedRequest> requests() const { return upstream_->requests(); }

    // An account that logs in with md5(password_hash ":" challenge).
    void add_account(const std::string& login, const std::string& password_hash, FakeCharacter character = {});
    // A logged-in session of the account, made without the login exchange: "PHPSESSID=<id>".
    std::string open_session(const std::string& login);
    FakeCharacter character(const std::string& login) const;
    void update_character(const std::string& login, const std::function<void(FakeCharacter&)>& change);

    // Every request is sent to "maint.php" while this is on.
    void set_maintenance(bool on);
    // The challenge of every login form from now on, instead of a fresh one.
    void set_challenge(std::optional<std::string> challenge);
    // The body of a game page.
    void set_page(const std::string& path, std::string body);
    // Answers the path (any method, any session) before everything else.
    void on(const std::string& path, Route route);
    void add_item(std::int64_t id, Json description);
    void add_player(const std::string& name, std::int64_t id);
    // Chat messages (graf) sent through "/submitnewchat.php", "/whois" lookups excluded.
    std::vector<std::string> chat_messages() const;

private:
    Reply answer(const ReceivedRequest& received);
    Reply answer_logged_in(const GameRequest& request, const std::string& login);
    Reply login_form();
    Reply login(const GameRequest& request);

    struct Account {
        std::string password_hash;
        FakeCharacter character;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;      // by login name
    std::map<std::string, std::string> sessions_;  // PHPSESSID -> login name
    std::set<std::string> challenges_;             // handed out and not yet used
    std::optional<std::string> fixed_challenge_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, Route> routes_;
    std::map<std::int64_t, Json> items_;
    std::map<std::string, std::int64_t> players_;
    std::vector<std::string> chat_;
    bool maintenance_ = false;
    std::uint64_t counter_ = 0;
    std::unique_ptr<FakeUpstream> upstream_;  // last: it is stopped before the maps go
};

// A page-request context of one server session, wired as the server wires one: getpage over an
// upstream channel of its own to the game, the status function on the session's status slot, and
// the four text logs in a temporary directory, written by a log writer thread. The session data and
// the global record come from a FakeSession, whose state databases serve this context as well (they
// pick the character file by the FakeSession's own status: see FakeSession::set_status). The session
// starts with no status loaded and an empty status slot.
class GameContext {
public:
    struct Options {
        std::optional<std::string> cookie;
        std::string connkind = "s";  // "w": timing lines go to a discarding channel, as for chat
        std::string useragent = "grumvale-test";
    };

    GameContext(const Uri& base, Options options);
    // Waits (bounded) for the threads started since the context was made, such as the status reload
    // behind a page, then writes what is queued for the logs and ends the log threads.
    ~GameContext();
    GameContext(const GameContext&) = delete;
    GameContext& operator=(const GameContext&) = delete;

    // The context; every copy shares the session, the channel and lastdone.
    const RefType& ref() const { return ref_; }
    const SessionData& session() const { return ref_.other().sessiondata; }
    FakeSession& fake_session() { return fake_; }
    // Starts the first status load of the session in this thread, as the context builder does.
    void load_status();

    std::string log_path(TextLogKind kind) const;
    // The lines of a text log once everything queued so far is written.
    std::vector<std::string> log_lines(TextLogKind kind);

private:
    std::size_t threads_before_ = labelled_threads_running();
    TempDir logs_;
    FakeSession fake_;
    LogChan logchan_;
    LogChan dropchan_;
    // The server's log writer and discarder never end; these end, so that no test leaves them behind.
    std::thread log_writer_;
    std::thread log_discarder_;
    RefType ref_;
};

}  // namespace grumvale::test
