#pragma once
// The fixture of the state store's tests: a fake session in a temporary data directory, helpers to
// look into the character's state database through its worker, and failure catchers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/Util.h"
#include "base/Session.h"
#include "store/State.h"
#include "support/Expect.h"
#include "support/FakeSession.h"
#include "support/TestEnv.h"
#include "store/Database.h"

namespace grumvale::test {

using Rows = std::vector<DbRow>;

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class StateFixture : public testing::Test {
protected:
    StateFixture() {
        auto inner = game.session()->with_statedb;
        auto calls = calls_;
        game.session()->with_statedb = [inner, calls](const RefType& r, DbAction action) {
            ++*calls;
            inner(r, std::move(action));
        };
    }

    SessionDataType& session() { return *game.session(); }
    // The session table of the context's current identity.
    std::string session_table() { return stateTableName(ref, "session"); }
    // Runs SQL (several statements allowed) on the current character's database worker.
    void exec(const std::string& sql) {
        auto box = std::make_shared<OneSlot<std::string>>();
        game.statedb_enqueue([box, sql](SqliteDb& db) {
            char* error = nullptr;
            sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
            box->put(error ? std::string(error) : std::string());
            sqlite3_free(error);
        });
        std::string error = box->take();
        ASSERT_EQ(error, "") << sql;
    }
    // Rows of one statement, after everything queued before has run.
    std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql) {
        return game.statedb_query(sql);
    }
    // A cached script instance, to see whether a load empties the cache.
    void put_lua_marker() {
        auto map = std::make_shared<LuaInstanceMap>();
        (*map)[{"scripts/x.lua", ScriptKind::PROCESS}] = std::make_shared<OneSlot<std::shared_ptr<lua::LuaInstance>>>();
        session().lua_instances.set(map);
    }
    // How many actions were handed to the state database so far.
    int statedb_calls() const { return calls_->load(); }

    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    FakeSession game;
    RefType ref = game.ref();

private:
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace grumvale::test
