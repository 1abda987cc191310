/*
 * Plays a small game website from maps in memory and builds a request context that can be pointed
 * at it. Each request enters through answer, which tries a route set by the test, then
 * maintenance, the login page and the session cookie, and passes on to answer_logged_in only when
 * the cookie names a known session. Sessions come from login or open_session and lead by login
 * name to an account whose character the replies read and change. One mutex guards all of this
 * state. The context half starts its two log threads first, then fills in the logs, status slot
 * and connection, and on destruction ends those threads last.
 */
#include "support/FakeGame.h"

#include <sstream>
#include <stdexcept>

#include "game/Requests.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "base/Console.h"
#include "base/Error.h"
#include "base/Util.h"
#include "base/Session.h"
#include "base/Channel.h"
#include "base/Globals.h"

namespace grumvale::test {

namespace {

const HeaderList kHtml{{"Content-Type", "text/html; charset=UTF-8"}};
const HeaderList kJson{{"Content-Type", "application/json; charset=UTF-8"}};

Reply html(std::string body) { return Reply::with_length(200, std::move(body), kHtml); }
Reply json(const Json& value) { return Reply::with_length(200, value.dump(), kJson); }

// Walks the pairs between semicolons and gives the first whose name matches exactly. For "a=1;
// PHPSESSID=xyz" the first part "a=1" does not match, the second loses its leading space and
// yields "xyz". A part without "=" is skipped, and an absent header gives nullopt.
std::optional<std::string> cookie_value(const std::optional<std::string>& cookie, std::string_view name) {
    if (!cookie) return std::nullopt;
    std::string_view rest = *cookie;
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && part.substr(0, equals) == name)
            return std::string(part.substr(equals + 1));
        // The last pair has no semicolon after it. Without this break, end + 1 would wrap round to
        // 0, nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool is_form_post(const ReceivedRequest& received) {
    auto type = received.header("Content-Type");
    // Only the start of the type is compared, so a value with a charset parameter after it still
    // counts as a form.
    return received.method == "POST" && type && type->rfind("application/x-www-form-urlencoded", 0) == 0;
}

std::string game_page(const std::string& path, const std::string& body) {
    return "<html><head><title>Fake game " + path + "</title></head><body>" + body + "</body></html>";
}

}  // namespace

Json api_status_of(const FakeCharacter& c) {
    Json status = Json::object();
    status["status"] = Json{{"name", c.name},
                            {"turnsplayed", std::to_string(c.turns)},
                            {"ascensions", std::to_string(c.ascensions)},
                            {"daysthisrun", std::to_string(c.days)},
                            {"pwd", c.pwd}};
    status["inventory"] = c.inventory;
    return status;
}

std::optional<std::string> GameRequest::param(std::string_view name) const {
    for (const auto* pairs : {&form, &query})
        for (const auto& [n, v] : *pairs)
            if (n == name) return v;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// FakeGame

FakeGame::FakeGame() : FakeGame(FakeUpstream::Options{}) {}

// The handler captures this, and upstream_ is the last member, so the mutex and the maps already
// exist when the first request can reach answer. Keep it last when adding fields.
FakeGame::FakeGame(FakeUpstream::Options options)
    : upstream_(std::make_unique<FakeUpstream>([this](const ReceivedRequest& r) { return answer(r); },
                                               std::move(options))) {}

Uri FakeGame::base_uri() const { return mkuri(upstream_->url("/")); }

void FakeGame::add_account(const std::string& login, const std::string& password_hash, FakeCharacter character) {
    std::lock_guard lock(mutex_);
    // An account with the same login is replaced whole, character included. Its open sessions go
    // on working, since they hold only the login name.
    accounts_[login] = Account{password_hash, std::move(character)};
}

std::string FakeGame::open_session(const std::string& login) {
    std::lock_guard lock(mutex_);
    if (!accounts_.count(login)) throw std::invalid_argument("no fake account " + login);
    // The counter makes each id different even for the same login, and the 32 hex digits of the
    // MD5 are cut to 26.
    std::string id = md5_hex("session " + std::to_string(++counter_) + " " + login).substr(0, 26);
    sessions_[id] = login;
    return "PHPSESSID=" + id;
}

FakeCharacter FakeGame::character(const std::string& login) const {
    std::lock_guard lock(mutex_);
    // Gives a copy taken under the lock, so later requests do not change it. An unknown login
    // throws std::out_of_range.
    return accounts_.at(login).character;
}

void FakeGame::update_character(const std::string& login, const std::function<void(FakeCharacter&)>& change) {
    std::lock_guard lock(mutex_);
    // The change runs with the mutex held. It must not call other methods of this object that
    // lock, or the thread would wait for itself.
    change(accounts_.at(login).character);
}

void FakeGame::set_maintenance(bool on) {
    std::lock_guard lock(mutex_);
    maintenance_ = on;
}

void FakeGame::set_challenge(std::optional<std::string> challenge) {
    std::lock_guard lock(mutex_);
    // An empty value goes back to fresh challenges for each form.
    fixed_challenge_ = std::move(challenge);
}

void FakeGame::set_page(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(body);
}

void FakeGame::on(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // Setting an empty route takes an earlier one away, because answer treats an empty function as
    // no route.
    routes_[path] = std::move(route);
}

void FakeGame::add_item(std::int64_t id, Json description) {
    std::lock_guard lock(mutex_);
    items_[id] = std::move(description);
}

void FakeGame::add_player(const std::string& name, std::int64_t id) {
    std::lock_guard lock(mutex_);
    players_[name] = id;
}

std::vector<std::string> FakeGame::chat_messages() const {
    std::lock_guard lock(mutex_);
    return chat_;
}

// Runs for each request the upstream receives. The lock is taken twice: briefly to look up a
// route, then for the whole built-in answer.
Reply FakeGame::answer(const ReceivedRequest& received) {
    std::optional<Uri> uri = parse_uri_reference(received.target);
    if (!uri) return Reply::with_length(400, "bad request target");
    // The request keeps a reference to received, so a route must not store it beyond its call.
    GameRequest request{received, *uri, {}, {}, cookie_value(received.header("Cookie"), "PHPSESSID")};
    // The query is held with its leading "?", which is dropped before decoding: "?what=item" gives
    // the pair what and item.
    if (!uri->query.empty()) request.query = form_decode_pairs(std::string_view(uri->query).substr(1));
    if (is_form_post(received)) request.form = form_decode_pairs(received.body);
    const std::string path = uri->path.empty() ? "/" : uri->path;

    // The route is copied out and called after the lock is released, so that it may itself call
    // methods such as update_character or set_page without a deadlock.
    Route route;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(path);
        if (it != routes_.end()) route = it->second;
    }
    if (route) return route(request);

    // Held until the reply is built. login_form, login and answer_logged_in count on it and take
    // no lock themselves.
    std::lock_guard lock(mutex_);
    // Tested before the login page and the session, so that during maintenance even a login
    // attempt is redirected.
    if (maintenance_) {
        if (path == "/maint.php") return html(game_page(path, "The game is down for maintenance."));
        return Reply::redirect(302, "maint.php");
    }
    if (path == "/login.php") {
        // A GET, or a POST without form fields, gets the form; a POST with fields is a login
        // attempt.
        if (request.form.empty()) return login_form();
        return login(request);
    }
    // A missing cookie and an unknown id both end up as end(), so the checks below treat them
    // alike.
    auto session = request.session ? sessions_.find(*request.session) : sessions_.end();
    if (path == "/") {
        if (session != sessions_.end()) return Reply::redirect(302, "main.php");
        // The front page sets a cookie of its own on the way to the login form.
        return Reply::redirect(302, "login.php", {"appserver=www3; path=/"});
    }
    if (session == sessions_.end()) return Reply::redirect(302, "login.php");
    return answer_logged_in(request, session->second);
}

Reply FakeGame::login_form() {
    std::string challenge;
    // A fixed challenge is not entered in challenges_, so it can be used for many logins, while a
    // fresh one is good for a single attempt.
    if (fixed_challenge_) {
        challenge = *fixed_challenge_;
    } else {
        challenge = md5_hex("challenge " + std::to_string(++counter_));
        challenges_.insert(challenge);
    }
    return html(game_page("/login.php",
                          "<form action=login.php method=post><input type=hidden name=challenge value=\"" + challenge +
                              "\"><input type=text name=loginname><input type=password name=password>"
                              "<input type=hidden name=response value=\"\"></form>"));
}

Reply FakeGame::login(const GameRequest& request) {
    // A missing field reads as an empty string and then fails the checks below like a wrong one.
    auto param = [&](std::string_view name) { return request.param(name).value_or(""); };
    const std::string challenge = param("challenge");
    // erase gives 1 only for a challenge that was handed out and not yet used. It is spent here
    // even when the login then fails, so the next attempt needs a new form.
    bool known_challenge = fixed_challenge_ ? challenge == *fixed_challenge_ : challenges_.erase(challenge) == 1;
    auto account = accounts_.find(param("loginname"));
    // The account test must stay before the response test, which reads the account's password hash
    // through the iterator.
    if (param("loggingin") != "Yup." || !known_challenge || account == accounts_.end() ||
        param("response") != md5_hex(account->second.password_hash + ":" + challenge)) {
        return html(game_page("/login.php", "Login failed. Bad password."));
    }
    // Each login adds a session; earlier sessions of the same account stay valid until they are
    // logged out.
    std::string id = md5_hex("session " + std::to_string(++counter_) + " " + account->first).substr(0, 26);
    sessions_[id] = account->first;
    return Reply::redirect(302, "main.php",
                           {"PHPSESSID=" + id + "; path=/; httponly",
                            "AWSALB=" + md5_hex(id).substr(0, 16) + "; Expires=Thu, 01 Jan 2099 00:00:00 GMT; Path=/"});
}

// Needs mutex_ held by the caller. The order of the tests matters: logout works between lives too,
// and the afterlife redirect comes before the API, the action bar and the chat.
Reply FakeGame::answer_logged_in(const GameRequest& request, const std::string& login) {
    const std::string path = request.uri.path;
    // Sessions are made only for existing accounts and accounts are not removed, so at finds one.
    // This is a reference, so a stored action bar stays with the account.
    FakeCharacter& c = accounts_.at(login).character;
    if (path == "/logout.php") {
        // login refers to the value in this entry, so it must not be read after the erase.
        sessions_.erase(*request.session);
        return Reply::redirect(302, "login.php");
    }
    if (c.afterlife) {
        if (path == "/afterlife.php") return html(game_page(path, "You are between lives."));
        return Reply::redirect(302, "afterlife.php");
    }
    if (path == "/api.php") {
        const std::string what = request.param("what").value_or("");
        if (what == "item") {
            // An id that is missing, not a number or not known gives an empty object rather than
            // an error.
            auto id = read_maybe_integer(request.param("id").value_or(""));
            auto item = id ? items_.find(*id) : items_.end();
            return json(item == items_.end() ? Json::object() : item->second);
        }
        // A search within the text, so "status,inventory" matches as well as "status". The reply
        // carries both parts in either case.
        if (what.find("status") != std::string::npos) {
            // Sent with status 200, so a client finds the failure only when it parses the body.
            if (c.invalid_api_json) return html(game_page(path, "<b>Fatal error</b>: the API fell over {"));
            return json(api_status_of(c));
        }
        return json(Json::object());
    }
    if (path == "/actionbar.php") {
        if (request.param("action") == "set") {
            // A wrong or missing pwd leaves the stored bar and the count of stores as they were.
            if (request.param("pwd") != c.pwd) return json(Json{{"error", "bad pwd"}});
            c.actionbar = request.param("bar").value_or("");
            ++c.actionbar_stores;
            return json(Json::object());
        }
        // Reached for an action other than "set". The text goes out as stored, without being
        // parsed, so a test can serve a broken document.
        return Reply::with_length(200, c.actionbar, kJson);
    }
    if (path == "/submitnewchat.php") {
        // With a wrong or missing pwd the message is not recorded and the output is empty.
        if (request.param("pwd") != c.pwd) return json(Json{{"output", ""}, {"msgs", Json::array()}});
        const std::string graf = request.param("graf").value_or("");
        if (graf.rfind("/whois ", 0) == 0) {
            // The prefix "/whois " has 7 characters, so "/whois Bob" looks up "Bob". The name must
            // match exactly, including case.
            const std::string name = graf.substr(7);
            auto player = players_.find(name);
            if (player == players_.end()) return html("<font color=green>Unknown player " + name + ".</font>");
            const std::string id = std::to_string(player->second);
            return html("<font color=green><a target=mainpane href=\"showplayer.php?who=" + id + "\"><b>" + name +
                        "</b></a> (#" + id + ")</font>");
        }
        chat_.push_back(graf);
        return json(Json{{"output", "<font color=blue>" + c.name + ": " + graf + "</font>"}, {"msgs", Json::array()}});
    }
    auto page = pages_.find(path);
    return html(page != pages_.end() ? page->second : game_page(path, path));
}

// ---------------------------------------------------------------------------------------------
// GameContext

namespace {

// The server's log writer (or discarder) loop, up to an empty action.
void serve_log_channel(const LogChan& chan, bool discard) {
    for (;;) {
        LogAction action = chan->read();
        // Actions queued before the empty one have been handled by now, so ending the loop this
        // way loses none of them.
        if (!action) return;
        if (discard) continue;
        // An exception that left the thread function would end the whole program. Caught here, it
        // costs one action and the loop goes on.
        try {
            action();
        } catch (...) {
            console_line("writelog error: " + display_exception(std::current_exception()));
        }
    }
}

// getpage over the session's channel and the status function on the session's status slot; no page
// processing.
class GamePages final : public PageSource {
public:
    QueuedPage queue_page(const RefType&, const Uri&, const MaybeParams&) const override {
        throw InternalError("a game context processes no pages");
    }
    QueuedFetch queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const override {
        return queue_getpage(ref, uri, form, reload);
    }
    // The slot the session holds at the call: a reload started later is not awaited.
    StatusSlot status_slot(const RefType& ref) const override { return ref_sessiondata(ref)->apistatus_mv.get(); }
};

}  // namespace

// The log threads start in the initialiser list and hold their own copies of the channel pointers,
// so the channels must be declared before the threads.
GameContext::GameContext(const Uri& base, Options options)
    : logchan_(std::make_shared<Channel<LogAction>>()),
      dropchan_(std::make_shared<Channel<LogAction>>()),
      log_writer_([chan = logchan_] { serve_log_channel(chan, false); }),
      log_discarder_([chan = dropchan_] { serve_log_channel(chan, true); }) {
    const GlobalRef& global = fake_.global();
    global->files_log = std::make_shared<TextLog>(log_path(TextLogKind::FilesDownloaded));
    global->timing_log = std::make_shared<TextLog>(log_path(TextLogKind::Timing));
    global->lua_log = std::make_shared<TextLog>(log_path(TextLogKind::Lua));
    global->http_log = std::make_shared<TextLog>(log_path(TextLogKind::Http));

    const SessionData& session = fake_.session();
    session->apistatus_good.set(std::nullopt);
    session->apistatus_mv.set(std::make_shared<OneSlot<StatusOutcome>>());

    ref_.logstuff = LogRefStuff{options.connkind == "w" ? dropchan_ : logchan_, logchan_};
    ref_.processingstuff = ProcessingRefStuff{std::make_shared<const GamePages>()};
    ConnectionType connection;
    connection.cookie = std::move(options.cookie);
    connection.useragent = std::move(options.useragent);
    connection.baseuri = base;
    connection.lastdone = std::make_shared<Cell<TimePoint>>(Clock::now());
    connection.connkind = options.connkind;
    connection.connchan = new_conn_channel();
    ref_.otherstuff = OtherRefStuff{std::move(connection), session};
    ref_.globalstuff = global;
}

// The order matters: threads that may still log are awaited first, then the empty actions end both
// loops behind what is queued, then the threads are joined. Destroying a std::thread that is still
// joinable would end the program.
GameContext::~GameContext() {
    settle_labelled_threads(threads_before_);
    logchan_->write(LogAction{});
    dropchan_->write(LogAction{});
    log_writer_.join();
    log_discarder_.join();
}

void GameContext::load_status() { load_api_status(ref_, session()->apistatus_mv.get()); }

std::string GameContext::log_path(TextLogKind kind) const {
    return logs_.path() + "/" + text_log_file_name(kind);
}

std::vector<std::string> GameContext::log_lines(TextLogKind kind) {
    // Reading the file before the queue is drained could miss lines, so a writer that does not
    // catch up is an error rather than a short result.
    if (!drain_log_channel(logchan_)) throw std::runtime_error("the log writer did not catch up");
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path(kind)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace grumvale::test
