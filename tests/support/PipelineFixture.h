#pragma once
// The fixture of the page and chat pipeline tests: a fake game server with one logged-in character,
// a session context wired to it as the server wires one, a working directory with a "scripts" folder,
// page-load and chat databases served by worker threads, and standard output captured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Channel.h"
#include "base/OneSlot.h"
#include "base/Console.h"
#include "base/Context.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "script/Instances.h"
#include "store/ChatLog.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/DataFileStamps.h"
#include "support/DbWorker.h"
#include "support/FakeGame.h"
#include "support/TestEnv.h"

namespace grumvale::test {

class PipelineTest : public testing::Test {
protected:
    PipelineTest() {
        // Counted before the databases' queues start their workers, which end once their queues are empty.
        threads_before = labelled_threads_running();
        std::filesystem::create_directories(dir.path() + "/scripts");
        for (const char* name : {"process-page.lua", "printer.lua", "automate.lua", "intercept.lua", "chat.lua",
                                 "sentchat.lua"})
            write_script(name, "return function(args) return args.text end");
        write_script("intercept.lua",
                     "return function(args) return raw_submit_page(args.request_type, args.requestpath) end");
        write_script("sendchat.lua", "return function(args) return '' end");
        logdb.enqueue([](SqliteDb& db) { create_pageloads_table(db); });
        chatdb.enqueue([](SqliteDb& db) { create_chat_log_tables(db); });
        session()->with_logdb = logdb.with_log_db();
        context.fake_session().global()->chatlog_enqueue = chatdb.queue();
    }

    ~PipelineTest() override {
        // A page's logging and status reload run on after its answer; they write to the databases
        // and the session freed below.
        EXPECT_TRUE(settle_labelled_threads(threads_before)) << "background threads of the test still run";
        // Cached states hold contexts that hold the session: let them go before the session does.
        lua::clear_lua_instances(*session());
        flush_console();
    }

    // The cookie of a logged-in session of a character "Tester".
    static std::string logged_in(FakeGame& game) {
        game.add_account("tester", "hash");
        return game.open_session("tester");
    }

    void write_script(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() + "/scripts/" + name, std::ios::binary | std::ios::trunc) << text;
    }

    const SessionData& session() { return context.session(); }

    // A request context as the server hands it to a handler: no processing functions, state invalid.
    RefType incoming(const std::string& connkind = "s") {
        RefType ref = context.ref();
        ref.processingstuff.reset();
        ref.state_ok = false;
        if (connkind == "w") ref.logstuff.logchan = std::make_shared<Channel<LogAction>>();
        return ref;
    }

    // What was printed so far, once the console has caught up.
    std::vector<std::string> console() {
        flush_console();
        return out.lines();
    }

    // The rows of a table once it has at least n (bounded wait), each as "cell|cell|...".
    static std::vector<std::string> rows_of(DbWorker& db, const std::string& sql, std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> rows;
        do {
            rows = joined(db.query(sql));
            if (rows.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return rows;
    }

    // A database queue whose disk takes its time: every action runs late, as on a busy machine.
    static std::function<void(const RefType&, DbAction)> slow_disk(std::function<void(const RefType&, DbAction)> inner) {
        return [inner](const RefType& ref, DbAction action) {
            inner(ref, [action = std::move(action)](SqliteDb& db) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                action(db);
            });
        };
    }

    // The rows a query finds in the file right now, read beside its worker rather than behind it:
    // what a crash at this moment would leave.
    static std::vector<std::string> committed_rows(const std::string& path, const std::string& sql) {
        SqliteDb db = open_db_path(path);
        return joined(db_query(db, sql));
    }

    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    // Every page request starts the data-file check: fresh stamps make it return at once, and the
    // sources point at a refused local port in case it ever runs.
    FreshDataFileStamps stamps;
    CaptureStdout out;
    FakeGame game;
    std::string cookie = logged_in(game);
    GameContext context{game.base_uri(), GameContext::Options{cookie}};
    DbWorker logdb{dir.path() + "/pageloads.sqlite3", "grv:dblogchan"};
    DbWorker chatdb{dir.path() + "/chat.sqlite3", "grv:chatlogchan"};
    std::size_t threads_before = 0;
};

}  // namespace grumvale::test
