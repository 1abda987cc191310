#include "base/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/Masking.h"
#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "base/Channel.h"
#include "support/Expect.h"
#include "support/TestEnv.h"

namespace grumvale {
namespace {

using grumvale::test::printed;

using namespace std::chrono_literals;
using test::CaptureStdout;
using test::TempDir;

// 2024-03-05 07:08:09 UTC plus the given microseconds.
TimePoint at(long micros) {
    return TimePoint(std::chrono::seconds(1709622489)) + std::chrono::microseconds(micros);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Line formats with fixed clocks

TEST(LogLineFormat, EveryFormatByteForByte) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        // The clock display padded to 35 characters inside its brackets.
        {http_log_line(at(120000), "s", 0.0, "GET /main.php"),
         "[2024-03-05 07:08:09.12 UTC         ] s [     0.0ms] GET /main.php"},
        // No point for a zero fraction; six fraction digits at most.
        {http_log_line(at(0), "w", 1.25, "x"), "[2024-03-05 07:08:09 UTC            ] w [     1.2ms] x"},
        {http_log_line(at(5), "b", 12345.67, ""), "[2024-03-05 07:08:09.000005 UTC     ] b [ 12345.7ms] "},
        // A number wider than its field is written whole.
        {lua_log_line(123456789.0, "run"), "[123456789.0ms] run"},
        {lua_log_line(0.04, "loading script"), "[     0.0ms] loading script"},
        // One colon per level of depth, none at the top.
        {timing_entry_line(at(120000), 0, "outer"), "  [2024-03-05 07:08:09.12 UTC          >] outer"},
        {timing_entry_line(at(120000), 2, "inner"), "  [2024-03-05 07:08:09.12 UTC          ::>] inner"},
        {timing_exit_line(at(500000), 1, "inner", 12.34), "  [2024-03-05 07:08:09.5 UTC           :<] inner (   12.3ms)"},
        {timing_exit_line(at(500000), 0, "outer", 1234567.8), "  [2024-03-05 07:08:09.5 UTC           <] outer (1234567.8ms)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLineFormat, ElapsedMillisecondsAndDisplays) {
    EXPECT_DOUBLE_EQ(elapsed_ms(at(0), at(1500)), 1.5);
    EXPECT_DOUBLE_EQ(elapsed_ms(at(2000), at(0)), -2.0);

    EXPECT_EQ(log_display("proxy:/main.php?a=\"1\""), "\"proxy:/main.php?a=\\\"1\\\"\"");
    EXPECT_EQ(log_display(MaybeParams{}), "Nothing");
    EXPECT_EQ(log_display(MaybeParams{Params{}}), "Just []");
    EXPECT_EQ(log_display(MaybeParams{Params{{"a", "1"}, {"password", "hunter2"}, {"b", "\xc3\xa9"}}}),
              "Just [(\"a\",\"1\"),(\"password\",\"********\"),(\"b\",\"\\195\\169\")]");
    EXPECT_EQ(log_display(mkuri("http://me:secret@game.example/x.php?y=1")), "http://me:...@game.example/x.php?y=1");
    EXPECT_EQ(log_display(mkuri("/Grumvale-Shutdown?secretkey=K")), "/Grumvale-Shutdown?secretkey=********");
    EXPECT_EQ(log_display(MaybeParams{Params{{"secretkey", "K"}}}), "Just [(\"secretkey\",\"********\")]");
}

// ---------------------------------------------------------------------------------------------
// Logging through contexts: own channels and text logs in a temporary directory

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_log_writer(logchan);
        start_log_discarder(dropchan);
        global->files_log = std::make_shared<TextLog>(path(TextLogKind::FilesDownloaded));
        global->timing_log = std::make_shared<TextLog>(path(TextLogKind::Timing));
        global->lua_log = std::make_shared<TextLog>(path(TextLogKind::Lua));
        global->http_log = std::make_shared<TextLog>(path(TextLogKind::Http));
        page_ref = make_ref("s", logchan);
        chat_ref = make_ref("w", dropchan);
    }

    RefType make_ref(const std::string& kind, const LogChan& chan) {
        RefType ref;
        ref.logstuff = LogRefStuff{chan, logchan};
        ref.globalstuff = global;
        ConnectionType connection;
        connection.connkind = kind;
        ref.otherstuff = OtherRefStuff{connection, std::make_shared<SessionDataType>()};
        return ref;
    }

    std::string path(TextLogKind kind) const { return dir.path() + "/" + text_log_file_name(kind); }

    // Everything queued so far, once the writer has caught up.
    std::vector<std::string> lines(TextLogKind kind) {
        EXPECT_TRUE(drain_log_channel(logchan, 10s));
        return split_lines(test::read_file(path(kind)));
    }

    TempDir dir;
    LogChan logchan = std::make_shared<Channel<LogAction>>();
    LogChan dropchan = std::make_shared<Channel<LogAction>>();
    GlobalRef global = std::make_shared<GlobalRefStuff>();
    RefType page_ref;
    RefType chat_ref;
};

// Splits a timing or http line into the clock field (35 characters after the prefix) and the rest,
// checking that the field is a clock display padded with blanks.
std::string after_clock(const std::string& line, const std::string& prefix) {
    const char* clock = R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{0,5}[1-9])? UTC *$)";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    if (line.size() < prefix.size() + 35) {
        ADD_FAILURE() << "short line: " << line;
        return "";
    }
    std::string field = line.substr(prefix.size(), 35);
    EXPECT_TRUE(regex_matches(clock, field)) << "clock field [" << field << "]";
    return line.substr(prefix.size() + 35);
}

TEST_F(LoggingTest, TracedStepsNestWithOneColonPerLevel) {
    int result = trace_call(page_ref, "outer", [&] {
        return trace_call(page_ref, "inner", [] { return 41; }) + 1;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ref_trace_level(page_ref).load(), 0);

    auto timing = lines(TextLogKind::Timing);
    ASSERT_EQ(timing.size(), 4u);
    EXPECT_EQ(after_clock(timing[0], "  ["), " >] outer");
    EXPECT_EQ(after_clock(timing[1], "  ["), " :>] inner");
    EXPECT_TRUE(regex_matches(R"(^ :<] inner \( {0,6}[0-9]+\.[0-9]ms\)$)", after_clock(timing[2], "  [")))
        << timing[2];
    EXPECT_TRUE(regex_matches(R"(^ <] outer \( {0,6}[0-9]+\.[0-9]ms\)$)", after_clock(timing[3], "  [")))
        << timing[3];
    // The duration field is seven characters wide.
    EXPECT_EQ(timing[3].size(), std::string("  [").size() + 35 + std::string(" <] outer (").size() + 7 + 3);
}

TEST_F(LoggingTest, FailingTracedStepPrintsRaisesAndRestoresDepth) {
    bool raised = false;
    auto console = printed([&] {
        trace_call(page_ref, "outer", [&] {
            try {
                trace_call(page_ref, "broken step", []() -> int { throw InternalError("boom"); });
            } catch (const GrumvaleException&) {
                raised = true;
            }
        });
    });
    EXPECT_TRUE(raised);
    // A void step at top level after the failure: no colon.
    trace_call(page_ref, "next", [] {});
    EXPECT_EQ(ref_trace_level(page_ref).load(), 0);

    auto timing = lines(TextLogKind::Timing);
    ASSERT_EQ(timing.size(), 5u);
    EXPECT_EQ(after_clock(timing[0], "  ["), " >] outer");
    EXPECT_EQ(after_clock(timing[1], "  ["), " :>] broken step");
    // No exit line for the failed step; the outer one is still at depth 0.
    EXPECT_EQ(after_clock(timing[2], "  [").substr(0, 10), " <] outer ");
    EXPECT_EQ(after_clock(timing[3], "  ["), " >] next");
    EXPECT_EQ(after_clock(timing[4], "  [").substr(0, 9), " <] next ");
    EXPECT_EQ(console, std::vector<std::string>{"log:broken step exception: Internal error: boom"});
}

TEST_F(LoggingTest, HttpTimingLineWithEqualAndDifferentTimes) {
    TimePoint t = Clock::now();
    log_http_timing(page_ref, "GET http://game.example/main.php", t, t);
    log_http_timing(page_ref, "POST x", t, t + std::chrono::microseconds(2500));
    auto http = lines(TextLogKind::Http);
    ASSERT_EQ(http.size(), 2u);
    EXPECT_EQ(after_clock(http[0], "["), "] s [     0.0ms] GET http://game.example/main.php");
    EXPECT_EQ(after_clock(http[1], "["), "] s [     2.5ms] POST x");
}

TEST_F(LoggingTest, ChatContextDropsTimingLinesButWritesHttpLines) {
    std::atomic<bool> ran{false};
    int got = trace_call(chat_ref, "chat step", [&] {
        log_downloaded(chat_ref, mkuri("/newchatmessages.php"), MaybeParams{});
        log_timing_pair(chat_ref, "request", mkuri("/newchatmessages.php"));
        enqueue_log(chat_ref, [&] { ran = true; });
        return time_lua_action(chat_ref, "chat script", [] { return 7; });
    });
    EXPECT_EQ(got, 7);
    TimePoint t = Clock::now();
    log_http_timing(chat_ref, "GET /newchatmessages.php", t, t);

    EXPECT_TRUE(lines(TextLogKind::Timing).empty());
    EXPECT_TRUE(lines(TextLogKind::FilesDownloaded).empty());
    EXPECT_TRUE(lines(TextLogKind::Lua).empty());
    auto http = lines(TextLogKind::Http);
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(after_clock(http[0], "["), "] w [     0.0ms] GET /newchatmessages.php");

    // The discarding thread takes every action off its channel and never runs one.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         dropchan->size() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    EXPECT_EQ(dropchan->size(), 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ref_trace_level(chat_ref).load(), 0);
}

TEST_F(LoggingTest, LinesForTheDiscardingChannelAreDroppedWhereTheyAreQueued) {
    // The discarder is held inside the drop of an action queued ahead (its capture's release waits for
    // the gate), so anything queued on its channel from now on would stay there to be seen.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // The queued action owns the only reference, so its release happens on the discarder's thread.
    std::shared_ptr<void> held_up(nullptr, [gate](void*) { gate.wait(); });
    dropchan->write([held_up = std::move(held_up)] {});
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         dropchan->size() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    ASSERT_EQ(dropchan->size(), 0u);

    // A line's text is made by its queued action, and the action is released on the spot: nothing of
    // it outlives the call that queued it.
    auto token = std::make_shared<int>(0);
    bool made = false;
    enqueue_log(chat_ref, [token, &made] { made = true; });
    EXPECT_EQ(token.use_count(), 1);
    log_to(chat_ref, TextLogKind::Lua, "script line");
    log_downloaded(chat_ref, mkuri("/newchatmessages.php"), MaybeParams{});
    int got = trace_call(chat_ref, "chat step", [&] { return time_lua_action(chat_ref, "chat script", [] { return 7; }); });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(dropchan->size(), 0u);
    EXPECT_FALSE(made);
    release.set_value();
}

// No drain: a line reaches its file on its own, whether it comes while the writer sleeps on an empty
// channel or while it runs an earlier action (then with the batch that follows).
TEST_F(LoggingTest, ALineReachesItsFileWithoutADrainBusyOrQuiet) {
    auto written = [&](const std::string& line) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(1ms)) {
            auto lines = split_lines(test::read_file(path(TextLogKind::Lua)));
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        }
        return false;
    };
    log_to(page_ref, TextLogKind::Lua, "first");
    ASSERT_TRUE(written("first"));
    log_to(page_ref, TextLogKind::Lua, "after a quiet spell");
    ASSERT_TRUE(written("after a quiet spell"));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    enqueue_log(page_ref, [gate] { gate.wait(); });
    log_to(page_ref, TextLogKind::Lua, "while it works");
    release.set_value();
    EXPECT_TRUE(written("while it works"));
}

TEST_F(LoggingTest, ABurstFromManyThreadsIsWholeAndInOrderOnceDrained) {
    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    // Long enough that a burst passes the per-file bound and is written in several parts.
    const std::string tail(60, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log_to(page_ref, TextLogKind::Timing, std::to_string(t) + " " + std::to_string(i) + " " + tail);
                if (i % 3 == 0) log_http_timing(page_ref, std::to_string(t) + " " + std::to_string(i), at(0), at(0));
            }
        });
    }
    for (auto& th : threads) th.join();
    // One drain, most likely while the writer gathers: everything queued before it is in its file
    // when it returns.
    ASSERT_TRUE(drain_log_channel(logchan, 10s));
    auto timing = split_lines(test::read_file(path(TextLogKind::Timing)));
    auto http = split_lines(test::read_file(path(TextLogKind::Http)));

    ASSERT_EQ(timing.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : timing) {
        int t = -1, i = -1;
        std::istringstream in(line);
        in >> t >> i;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " + tail);
    }
    ASSERT_EQ(http.size(), static_cast<std::size_t>(kThreads * ((kLines + 2) / 3)));
    std::vector<int> next_http(kThreads, 0);
    for (const auto& line : http) {
        int t = -1, i = -1;
        std::istringstream in(after_clock(line, "[").substr(std::string("] s [     0.0ms] ").size()));
        in >> t >> i;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next_http[t]) << line;
        next_http[t] = i + 3;
    }
}

TEST_F(LoggingTest, DownloadedAndTimingPairLines) {
    Uri request = mkuri("/login.php?loggingin=Yup");
    // The sequential worker's form: a quoted text first, so the line begins with a double quote.
    log_downloaded(page_ref, "proxy:" + request.display(),
                   MaybeParams{Params{{"loginname", "B\xc3\xb6" "b"}, {"password", "hunter2"}, {"oldpassword", "x"},
                                      {"note", std::string(kMaxLoggedFieldBytes + 1, 'z')}}});
    // The page fetch's form: the URI as its display text.
    log_downloaded(page_ref, mkuri("http://game.example/main.php"), MaybeParams{});
    log_timing_pair(page_ref, "request", request);

    EXPECT_EQ(lines(TextLogKind::FilesDownloaded),
              (std::vector<std::string>{
                  "\"proxy:/login.php?loggingin=Yup\"  Just [(\"loginname\",\"B\\195\\182b\"),(\"password\",\"********\"),"
                  "(\"oldpassword\",\"********\"),(\"note\",\"" + std::string(kMaxLoggedFieldBytes, 'z') + "...(1025 bytes)\")]",
                  "http://game.example/main.php  Nothing"}));
    EXPECT_EQ(lines(TextLogKind::Timing), std::vector<std::string>{"request: /login.php?loggingin=Yup"});
}

TEST_F(LoggingTest, LuaTimingLineOnlyForSuccessfulActions) {
    EXPECT_EQ(time_lua_action(page_ref, "run process-page", [] { return std::string("page"); }), "page");
    time_lua_action(page_ref, "void step", [] {});
    EXPECT_THROW(time_lua_action(page_ref, "failing step", []() -> int { throw LuaError("bad"); }),
                 GrumvaleException);

    auto lua = lines(TextLogKind::Lua);
    ASSERT_EQ(lua.size(), 2u);
    // "[%8.1fms] ": the duration right-justified in eight characters, then the message.
    const char* line = R"(^\[ {0,6}[0-9]+\.[0-9]ms] (.*)$)";
    using Groups = std::vector<std::vector<std::string>>;
    EXPECT_EQ(regex_groups(line, lua[0]), (Groups{{"run process-page"}})) << lua[0];
    EXPECT_EQ(lua[0].find("ms]"), 9u);
    EXPECT_EQ(regex_groups(line, lua[1]), (Groups{{"void step"}})) << lua[1];
}

TEST_F(LoggingTest, LogHttpPassesResultsAndReraisesFailures) {
    int result = 0;
    std::optional<GrumvaleException::Kind> raised;
    auto console = printed([&] {
        result = log_http("doHTTPreq", [] { return 5; });
        try {
            log_http("receiveHTTP", []() -> int { throw NetworkError("reset"); });
        } catch (const GrumvaleException& e) {
            raised = e.kind();
        }
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(raised, GrumvaleException::Kind::NetworkError);
    EXPECT_EQ(console, std::vector<std::string>{"log_http:receiveHTTP exception: Network error: reset"});
    for (auto kind : {TextLogKind::FilesDownloaded, TextLogKind::Timing, TextLogKind::Lua, TextLogKind::Http})
        EXPECT_TRUE(lines(kind).empty());
}

TEST_F(LoggingTest, WriterReportsAFailingActionAndGoesOn) {
    auto full = std::make_shared<TextLog>("/dev/full");
    std::vector<std::string> timing;
    auto console = printed([&] {
        log_to(page_ref, TextLogKind::Timing, "before");
        enqueue_log(page_ref, [full] { full->write_line("lost"); });
        enqueue_log(page_ref, [] { throw InternalError("bad action"); });
        log_to(page_ref, TextLogKind::Timing, "after");
        timing = lines(TextLogKind::Timing);
    });
    EXPECT_EQ(timing, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(console, (std::vector<std::string>{"writelog error: /dev/full: No space left on device",
                                                     "writelog error: Internal error: bad action"}));
}

TEST_F(LoggingTest, LinesWrittenTogetherStillLandWholeAndAFailedWriteLosesOnlyItsOwn) {
    // The writer is held up, so the lines below are queued together and written in one go.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    enqueue_log(page_ref, [started] { started.wait(); });
    global->lua_log = std::make_shared<TextLog>("/dev/full");
    std::vector<std::string> timing;
    auto console = printed([&] {
        for (int i = 0; i < 3; ++i) log_to(page_ref, TextLogKind::Timing, "line " + std::to_string(i));
        log_to(page_ref, TextLogKind::Lua, "lost");
        log_to(page_ref, TextLogKind::Timing, "after");
        go.set_value();
        timing = lines(TextLogKind::Timing);
    });
    EXPECT_EQ(timing, (std::vector<std::string>{"line 0", "line 1", "line 2", "after"}));
    EXPECT_EQ(console, std::vector<std::string>{"writelog error: /dev/full: No space left on device"});
}

TEST_F(LoggingTest, LinesOfEachThreadKeepTheirOrderAndNeverMix) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                trace_call(page_ref, "t", [&] {
                    log_to(page_ref, TextLogKind::Lua, std::to_string(t) + " " + std::to_string(i) + " " +
                                                           std::string(200, static_cast<char>('a' + t)));
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ref_trace_level(page_ref).load(), 0);

    auto lua = lines(TextLogKind::Lua);
    ASSERT_EQ(lua.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lua) {
        int t = -1, i = -1;
        std::istringstream in(line);
        in >> t >> i;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(lines(TextLogKind::Timing).size(), static_cast<std::size_t>(2 * kThreads * kLines));
}

TEST_F(LoggingTest, DrainWaitsForTheWriterAndTimesOutOnTheDiscardingChannel) {
    // An action that holds the writer until released, ahead of the line.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    enqueue_log(page_ref, [gate] { gate.wait(); });
    log_to(page_ref, TextLogKind::Http, "last line");
    EXPECT_FALSE(drain_log_channel(logchan, 20ms));
    EXPECT_EQ(test::read_file(path(TextLogKind::Http)), "");
    release.set_value();
    ASSERT_TRUE(drain_log_channel(logchan, 10s));
    EXPECT_EQ(test::read_file(path(TextLogKind::Http)), "last line\n");

    EXPECT_FALSE(drain_log_channel(dropchan, 20ms));
}

// ---------------------------------------------------------------------------------------------
// Text log files

TEST(TextLogFile, OpenInfoLogAppendsBytesUnchanged) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("logs/info");
    {
        std::ofstream existing("logs/info/http-log.txt", std::ios::binary);
        existing << "old line\n";
    }
    auto log = open_info_log("http-log.txt");
    EXPECT_EQ(log->path(), "logs/info/http-log.txt");
    log->write_line("caf\xc3\xa9 \xff\x01");
    // Each line reaches the file as soon as it is written.
    EXPECT_EQ(test::read_file("logs/info/http-log.txt"), "old line\ncaf\xc3\xa9 \xff\x01\n");
}

TEST(TextLogFile, MissingFolderFailsNamingThePath) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    try {
        open_info_log("timing-log.txt");
        FAIL() << "opened without logs/info";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "logs/info/timing-log.txt: No such file or directory");
    }
}

}  // namespace

TEST(TextLogFile, ANewLogIsReadableByItsOwnerOnly) {
    TempDir dir;
    const mode_t old_mask = ::umask(022);
    { TextLog log(dir.path() + "/http-log.txt"); }
    ::umask(old_mask);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() + "/http-log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace grumvale
