#pragma once
// The fixture of the script host's tests: a fake session in a temporary working directory with a
// "scripts" folder, a page function of its own that answers canned pages and records the requests,
// and text logs whose queued lines the test writes when it wants to read them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "base/Channel.h"
#include "script/Instances.h"
#include "script/RunProtocol.h"
#include "store/State.h"
#include "support/Expect.h"
#include "support/FakeSession.h"
#include "support/TestEnv.h"

namespace grumvale::test {

// One page request that reached the fixture's page function.
struct PageCall {
    std::string uri;
    MaybeParams form;
    bool operator==(const PageCall&) const = default;
};

class ScriptHostTest : public testing::Test {
protected:
    ScriptHostTest() {
        std::filesystem::create_directories(dir.path() + "/scripts");
        std::filesystem::create_directories(dir.path() + "/logs");
        const GlobalRef& global = game.global();
        global->timing_log = std::make_shared<TextLog>(dir.path() + "/logs/timing.txt");
        global->lua_log = std::make_shared<TextLog>(dir.path() + "/logs/lua.txt");
        global->files_log = std::make_shared<TextLog>(dir.path() + "/logs/files.txt");
        global->http_log = std::make_shared<TextLog>(dir.path() + "/logs/http.txt");
        global->shutdown_key = "0123456789abcdef0123456789abcdef";
        ref = context(true);
    }

    ~ScriptHostTest() override {
        // Cached states hold contexts that hold the session: let them go before the session does.
        lua::clear_lua_instances(*game.session());
        write_logs();
    }

    // A context of the fixture's session with the fixture's log channel and page function.
    RefType context(bool state_ok) {
        RefType r = game.ref(state_ok);
        r.logstuff = LogRefStuff{logchan, logchan};
        auto calls = calls_;
        auto answer = answer_;
        auto pages = FakePages::of(r);
        pages->page = [calls, answer](const RefType&, const Uri& uri, const MaybeParams& form) {
            {
                std::lock_guard lock(calls->mutex);
                calls->list.push_back(PageCall{uri.text(), form});
            }
            if (*answer) return (*answer)(uri, form);
            return PageResult{false, PageTriple{"page of " + uri.path_and_query(),
                                                *parse_uri_reference("http://game.example" + uri.path_and_query()),
                                                {}}};
        };
        pages->install(r);
        return r;
    }

    void write_script(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() + "/scripts/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string script_path(const std::string& name) { return "scripts/" + name; }

    std::vector<PageCall> page_calls() {
        std::lock_guard lock(calls_->mutex);
        return calls_->list;
    }
    // Answers of the page function from now on.
    void answer_pages(std::function<PageResult(const Uri&, const MaybeParams&)> answer) { *answer_ = std::move(answer); }

    // Writes every queued log line, then gives the lines of the Lua log or the timing log.
    void write_logs() {
        while (logchan->size() > 0) logchan->read()();
    }
    std::vector<std::string> lines_of(const std::string& file) {
        write_logs();
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir.path() + "/logs/" + file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> lua_log() { return lines_of("lua.txt"); }
    std::vector<std::string> timing_log() { return lines_of("timing.txt"); }
    // The messages of the Lua log, without their durations.
    std::vector<std::string> lua_log_messages() {
        std::vector<std::string> messages;
        for (const std::string& line : lua_log()) messages.push_back(line.substr(line.find("ms] ") + 4));
        return messages;
    }

    // Runs a PROCESS-style script (entry function given its table) and gives the outcome.
    lua::RunOutcome run(const std::string& name, ScriptKind kind = ScriptKind::PROCESS, const std::string& text = "page",
                        const Params& params = {}) {
        return lua::run_lua_code(kind, script_path(name), ref, [&](lua_State* L) {
            lua::set_page_script_globals(lua::TextMember::Bytes, {{"path", "/p.php"}}, text, params, L);
        });
    }

    static lua::LuaResults results_of(const lua::RunOutcome& outcome) {
        if (auto* failure = std::get_if<lua::ScriptFailure>(&outcome)) {
            ADD_FAILURE() << "script failed: " << failure->message;
            return {};
        }
        return std::get<lua::LuaResults>(outcome);
    }
    static lua::ScriptFailure failure_of(const lua::RunOutcome& outcome) {
        if (auto* failure = std::get_if<lua::ScriptFailure>(&outcome)) return *failure;
        ADD_FAILURE() << "script did not fail";
        return {};
    }
    // The single string result of a run.
    std::string one(const lua::RunOutcome& outcome) {
        auto results = results_of(outcome);
        if (results.size() != 1 || !results[0]) {
            ADD_FAILURE() << "not one string: " << lua::show_results(results);
            return "";
        }
        return *results[0];
    }

    // Runs the Lua code as the body of a script of the kind; its result comes back through tostring,
    // or as "error: " and the message.
    lua::RunOutcome run_body(const std::string& code, ScriptKind kind = ScriptKind::PROCESS) {
        if (!body_written_) {
            write_script("body.lua",
                         "return function(t)\n"
                         "  local ok, result = pcall(loadstring(t.text))\n"
                         "  if not ok then return 'error: ' .. result end\n"
                         "  return tostring(result)\n"
                         "end\n");
            body_written_ = true;
        }
        return run("body.lua", kind, code);
    }
    // The result of run_body, its console lines kept out of the test's output.
    std::string body(const std::string& code, ScriptKind kind = ScriptKind::PROCESS) {
        std::string result;
        printed([&] { result = one(run_body(code, kind)); });
        return result;
    }

    // Loads the character's state for the fixture's session (an empty state database at first).
    void load_state() {
        printed([&] { loadState(ref); });
    }

    std::size_t cached() { return game.session()->lua_instances.get()->size(); }

    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    FakeSession game;
    LogChan logchan = std::make_shared<Channel<LogAction>>();
    RefType ref;

private:
    bool body_written_ = false;
    struct Calls {
        std::mutex mutex;
        std::vector<PageCall> list;
    };
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::shared_ptr<std::function<PageResult(const Uri&, const MaybeParams&)>> answer_ =
        std::make_shared<std::function<PageResult(const Uri&, const MaybeParams&)>>();
};

}  // namespace grumvale::test
