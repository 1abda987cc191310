// The daily data-file update: its stamps, its cadence at injected times, the downloads against a
// fake source, and the rule that only one update runs at a time.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "base/Show.h"
#include "base/Util.h"
#include "proxy/DataFileUpdate.h"
#include "support/Expect.h"
#include "support/FakeUpstream.h"
#include "support/TestEnv.h"

namespace grumvale::test {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

// 2026-12-17 06:30:05 UTC.
const TimePoint kNoon = TimePoint(std::chrono::seconds(1797489005));

// The version is written in its quoted form and the time without trailing zeros: 250 ms gives
// ".25", one microsecond ".000001", and a whole second no fraction at all.
TEST(DataFileStampTest, TextAndReader) {
    const std::string v = show_string(version_id());
    EXPECT_EQ(show_stamp({version_id(), kNoon}), "(" + v + ",2026-12-17 06:30:05 UTC)");
    EXPECT_EQ(show_stamp({version_id(), kNoon + 250ms}), "(" + v + ",2026-12-17 06:30:05.25 UTC)");
    EXPECT_EQ(show_stamp({"x", kNoon + 1us}), "(\"x\",2026-12-17 06:30:05.000001 UTC)");

    struct Case {
        std::string text;
        // Nothing here means that the reader must refuse the text.
        std::optional<std::pair<std::string, TimePoint>> stamp;
    };
    // The accepted texts mark the limits of the format: one final newline but not two, and one to
    // twelve fraction digits but not thirteen. Digits past the nanosecond are dropped, so
    // .123456789012 reads as 123456789 ns. A date far in the future is still a valid stamp;
    // whether it makes an update due is decided elsewhere. A space after the comma, a one-digit
    // hour, month 13 and text before or after the parentheses are refused.
    const Case cases[] = {
        {"(" + v + ",2026-12-17 06:30:05 UTC)", {{version_id(), kNoon}}},
        {"(" + v + ",2026-12-17 06:30:05 UTC)\n", {{version_id(), kNoon}}},
        {"(" + v + ",2026-12-17 06:30:05.5 UTC)", {{version_id(), kNoon + 500ms}}},
        {"(" + v + ",2026-12-17 06:30:05.500000000000 UTC)", {{version_id(), kNoon + 500ms}}},
        {"(" + v + ",2026-12-17 06:30:05.123456789012 UTC)", {{version_id(), kNoon + 123456789ns}}},
        {"(\"grumvale/1.0\",2026-12-17 06:30:05 UTC)", {{"grumvale/1.0", kNoon}}},
        {"(" + v + ",2099-01-01 00:00:00 UTC)", {{version_id(), TimePoint(std::chrono::seconds(4070908800))}}},
        {"failed", std::nullopt},
        {"", std::nullopt},
        {"(" + v + ",2026-12-17 06:30:05 UTC)\n\n", std::nullopt},
        {"(" + v + ", 2026-12-17 06:30:05 UTC)", std::nullopt},
        {"(" + v + ",2026-12-17 06:30:05.1234567890123 UTC)", std::nullopt},
        {"(" + v + ",2026-12-17 06:30:05. UTC)", std::nullopt},
        {"(" + v + ",2026-13-17 06:30:05 UTC)", std::nullopt},
        {"(" + v + ",2026-12-17 6:30:05 UTC)", std::nullopt},
        {"(" + v + ",2026-12-17 06:30:05 UTC", std::nullopt},
        {"(" + v + ",2026-12-17 06:30:05 UTC)x", std::nullopt},
        {" (" + v + ",2026-12-17 06:30:05 UTC)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<DataFileStamp> read = read_stamp(c.text);
        // Once presence agrees, the check on read below is enough to dereference c.stamp as well.
        ASSERT_EQ(read.has_value(), c.stamp.has_value());
        if (!read) continue;
        EXPECT_EQ(read->version, c.stamp->first);
        EXPECT_EQ(read->time, c.stamp->second);
        // The clock texts are written to the microsecond.
        EXPECT_EQ(read_stamp(show_stamp(*read))->time, std::chrono::floor<std::chrono::microseconds>(read->time));
    }
}

// Ages are seconds with an optional fraction, trimmed like the stamps. A negative age belongs to a
// stamp later than the time of the check, and its sign covers the whole number: -3500 ms gives
// "-3.5s".
TEST(DataFileStampTest, AgeText) {
    EXPECT_EQ(show_age(90061s + 502345us), "90061.502345s");
    EXPECT_EQ(show_age(7200s), "7200s");
    EXPECT_EQ(show_age(-3500ms), "-3.5s");
    EXPECT_EQ(show_age(0s), "0s");
}

// A working directory with a fake source for every file and a data-file script that leaves a mark.
class DataFileUpdateTest : public testing::Test {
protected:
    // Members are initialised before this body runs, so cwd has already moved into the temporary
    // directory and these relative paths are created there.
    DataFileUpdateTest() {
        std::filesystem::create_directories("cache/data");
        std::filesystem::create_directories("cache/files");
        std::filesystem::create_directories("scripts");
        // The default script's mark, "parsed", lets a test see that the script ran after the
        // downloads.
        script("local f = assert(io.open('cache/data/recipes', 'w')) f:write('parsed') f:close()");
    }
    void script(const std::string& text) { write("scripts/update-datafiles.lua", text); }
    static void write(const std::string& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the next call looks at it. Binary mode keeps newlines as given, which matters
        // where stamps are compared exactly.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // The version defaults to the running one, since a stamp of another version does not hold an
    // update back.
    static void stamp(const char* path, TimePoint time, const std::string& version = version_id()) {
        write(path, show_stamp({version, time}));
    }
    std::vector<std::string> update(TimePoint now) {
        // Time is passed in, so the cadence is tested without waiting; the result is the console
        // lines of that one call.
        return printed([&] { update_data_files(now); });
    }
    // The paths the source was asked for, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> paths;
        for (const ReceivedRequest& r : source.requests()) {
            std::string t = r.target;
            // A target can arrive in absolute form. The scheme takes seven characters, so the
            // search from index 7 finds the slash that begins the path, and just the path is
            // compared.
            if (t.rfind("http://", 0) == 0) t = t.substr(t.find('/', 7));
            paths.push_back(t);
        }
        return paths;
    }

    // The order of these members matters. The source has to exist before the settings below ask it
    // for URLs, and destruction runs backwards: settings are restored, the source goes, the
    // working directory is left, and then the directory is removed.
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    // Echoes the target into the answer, so a saved file shows which request filled it.
    FakeUpstream source{[](const ReceivedRequest& r) { return Reply::with_length(200, "data " + r.target); }};
    ScopedEnv client{kDatafileClientBaseSetting, source.url("/client/")};
    ScopedEnv main{kDatafileClientMainSetting, source.url("/client/src/Main.java")};
    ScopedEnv faxbot{kDatafileFaxbotSetting, source.url("/fax/faxbot.xml")};
    ScopedEnv userscripts{kDatafileUserscriptBaseSetting, source.url("/us/")};
    ScopedEnv community{kDatafileCommunityBaseSetting, source.url("/community/")};
};

TEST_F(DataFileUpdateTest, CadenceOfTheTwoStamps) {
    struct Case {
        const char* name;
        std::optional<Clock::duration> update_age;  // of this version; nothing: no file
        // Age of the last try, successful or not; it holds back an update that would otherwise be
        // due.
        std::optional<Clock::duration> attempt_age;
        bool updates;
        std::string message;
    };
    // Both limits are inclusive: 86400 s since the last update is due and 86399 s is not, and the
    // same goes for 7200 s and 7199 s since the last attempt. Both stamps have to allow the
    // update, so one that is a day old still waits when it was tried 10 s ago. A negative age
    // counts as recent.
    const Case cases[] = {
        {"no stamps", std::nullopt, std::nullopt, true, "INFO: Updating data files..."},
        {"a day less a second", 86399s, std::nullopt, false, ""},
        {"a whole day", 86400s, std::nullopt, true, "INFO: Updating data files... [86400s old]"},
        {"with a fraction", 90061s + 502345us, 7200s, true, "INFO: Updating data files... [90061.502345s old]"},
        {"in the future", -50000s, std::nullopt, false, ""},
        {"attempt two hours less a second", std::nullopt, 7199s, false, ""},
        {"attempt two whole hours", std::nullopt, 7200s, true, "INFO: Updating data files..."},
        {"due and recently tried", 86400s, 10s, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have written both stamps, and a leftover attempt would hold this
        // one back.
        std::filesystem::remove(kLastUpdateStamp);
        std::filesystem::remove(kLastAttemptStamp);
        // Subtracting a negative age puts the stamp after kNoon.
        if (c.update_age) stamp(kLastUpdateStamp, kNoon - *c.update_age);
        if (c.attempt_age) stamp(kLastAttemptStamp, kNoon - *c.attempt_age);
        // The source counts over all cases, so each case compares with its own starting point.
        const std::size_t before = source.requests().size();
        // The page pipeline starts no thread for a check that would do nothing.
        EXPECT_EQ(data_file_check_due(kNoon), c.updates);
        std::vector<std::string> lines = update(kNoon);
        // Fifteen client text files, Main.java, the faxbot list, two user scripts and three
        // community files make 22.
        EXPECT_EQ(source.requests().size() - before, c.updates ? 22u : 0u);
        if (!c.updates) {
            EXPECT_THAT(lines, ElementsAre());
            continue;
        }
        EXPECT_THAT(lines, ElementsAre(c.message, "  Parsing data files.", "  Data files updated."));
        // Both stamps carry the time passed in, not the clock's.
        EXPECT_EQ(read_file(kLastUpdateStamp), show_stamp({version_id(), kNoon}));
        EXPECT_EQ(read_file(kLastAttemptStamp), show_stamp({version_id(), kNoon}));
    }
}

// The check looks at the stamps on every page; a stamp changed since, in place or by a new file, is
// read again.
TEST_F(DataFileUpdateTest, AChangedStampIsReadAgain) {
    // Ten seconds old, so nothing is due. The second check must agree with the first even if it
    // relies on what the first one read.
    stamp(kLastUpdateStamp, kNoon - 10s);
    EXPECT_FALSE(data_file_check_due(kNoon));
    EXPECT_FALSE(data_file_check_due(kNoon));
    // Rewritten in place with a text of the same length: only its times tell.
    stamp(kLastUpdateStamp, kNoon - 90000s);
    // Two writes in quick succession can get the same file time, so it is moved on by a second to
    // make the change visible.
    std::filesystem::last_write_time(kLastUpdateStamp, std::filesystem::last_write_time(kLastUpdateStamp) + 1s);
    EXPECT_TRUE(data_file_check_due(kNoon));
    // Replaced by a new file.
    write(std::string(kLastUpdateStamp) + ".new", show_stamp({version_id(), kNoon - 20s}));
    std::filesystem::rename(std::string(kLastUpdateStamp) + ".new", kLastUpdateStamp);
    // The new stamp is 20 s old, so the answer turns back from due to not due.
    EXPECT_FALSE(data_file_check_due(kNoon));
    std::filesystem::remove(kLastUpdateStamp);
    // A removed stamp must not live on from an earlier read: no file means due.
    EXPECT_TRUE(data_file_check_due(kNoon));
}

TEST_F(DataFileUpdateTest, AStampThatCannotBeReadIsLeftToTheUpdateToReport) {
    // A directory in the stamp's place exists but cannot be read as a file. The check answers due
    // instead of throwing, and the update then raises the error.
    std::filesystem::create_directories(kLastUpdateStamp);
    EXPECT_TRUE(data_file_check_due(kNoon));
    EXPECT_THROW(update(kNoon), std::exception);
}

TEST_F(DataFileUpdateTest, StampsOfAnotherVersionOrFailedCountAsNone) {
    // At ten seconds old, either stamp would block the update if it were of the running version.
    // The age is still shown in the message, because the text itself is readable.
    stamp(kLastUpdateStamp, kNoon - 10s, "grumvale/0.1");
    stamp(kLastAttemptStamp, kNoon - 10s, "grumvale/0.1");
    EXPECT_THAT(update(kNoon), Contains("INFO: Updating data files... [10s old]"));
    // This text is no stamp at all, so the message carries no age.
    write(kLastUpdateStamp, "failed");
    // The update above stamped its attempt at kNoon with the running version, which would stop
    // this one.
    std::filesystem::remove(kLastAttemptStamp);
    EXPECT_THAT(update(kNoon), Contains("INFO: Updating data files..."));
    // Two full rounds of 22 downloads.
    EXPECT_EQ(source.requests().size(), 44u);
}

TEST_F(DataFileUpdateTest, DownloadsEveryFileInOrderAndRunsTheScript) {
    update(kNoon);
    std::vector<std::string> expected;
    for (const char* name : {"classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt", "foldgroups.txt",
                             "fullness.txt", "inebriety.txt", "items.txt", "modifiers.txt", "monsters.txt",
                             "npcstores.txt", "outfits.txt", "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"})
        expected.push_back(std::string("/client/") + name);
    for (const char* path : {"/client/src/Main.java", "/fax/faxbot.xml", "/us/67792.user.js", "/us/68727.user.js",
                             "/community/mallprices.json", "/community/consumable-advgain.json",
                             "/community/zones.json"})
        expected.push_back(path);
    // An exact comparison, order included, so the downloads have to run one after another.
    EXPECT_EQ(asked(), expected);
    for (const ReceivedRequest& r : source.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), version_id());
        // The header lookup gives nothing when the header is absent: these downloads carry no
        // cookie.
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
    }
    // The source saw the absolute URL and echoed it. The final newline is not in the answer; it is
    // added when the file is saved.
    EXPECT_EQ(read_file("cache/files/items.txt"), "data " + source.url("/client/items.txt") + "\n");
    EXPECT_EQ(read_file("cache/files/Main.java"), "data " + source.url("/client/src/Main.java") + "\n");
    EXPECT_EQ(read_file("cache/data/recipes"), "parsed");
}

// An error page, an oversized answer, a source that is down or a failing script: the old file stays,
// the update is stamped "failed", and the attempt keeps the next try two hours away.
TEST_F(DataFileUpdateTest, AFailedDownloadOrScriptKeepsTheOldFiles) {
    // One byte above the limit, the smallest answer that has to be refused.
    const std::string big(kMaxDataFileBytes + 1, 'x');
    struct Case {
        const char* name;
        std::function<Reply()> zones;  // the answer for the last file
        bool script_fails;
        std::string warning;
    };
    const Case cases[] = {
        {"not found", [] { return Reply::with_length(404, "no such page"); }, false, "status 404"},
        {"server error", [] { return Reply::with_length(500, "oops"); }, false, "status 500"},
        {"redirect", [] { return Reply::redirect(302, "/elsewhere"); }, false, "status 302"},
        {"too big", [&] { return Reply::with_length(200, big); }, false, ""},
        {"cut off", [] { return Reply::reset_after(""); }, false, ""},
        {"script fails", [] { return Reply::with_length(200, "fine"); }, true, "boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs at kNoon, so the attempt stamped by the previous one would keep this one
        // from starting.
        std::filesystem::remove(kLastAttemptStamp);
        // Known old contents, so that a file left alone can be told from one written again.
        write("cache/files/zones.json", "old zones\n");
        write("cache/data/recipes", "old");
        script(c.script_fails ? "error('boom')" : "local f = io.open('cache/data/recipes', 'w') f:write('new') f:close()");
        // zones.json is the last download, so by the time it fails the files before it have been
        // fetched.
        source.set_handler([&](const ReceivedRequest& r) {
            return r.target.ends_with("zones.json") ? c.zones() : Reply::with_length(200, "fresh");
        });
        std::vector<std::string> lines = update(kNoon);
        EXPECT_THAT(lines, Contains(testing::AllOf(testing::StartsWith("WARNING: Failed to update data files: "),
                                                   HasSubstr(c.warning))));
        EXPECT_THAT(lines, testing::Not(Contains("  Data files updated.")));
        EXPECT_EQ(read_file(kLastUpdateStamp), "failed");
        EXPECT_EQ(read_file(kLastAttemptStamp), show_stamp({version_id(), kNoon}));
        // Files are replaced one by one and not as a set: those fetched before the failure keep
        // their new text.
        EXPECT_EQ(read_file("cache/files/items.txt"), "fresh\n");
        // In the script case the downloads had all succeeded, so zones.json is new there too.
        EXPECT_EQ(read_file("cache/files/zones.json"), c.script_fails ? "fine\n" : "old zones\n");
        // After a failed download the script is not run, and the failing script raises before it
        // writes, so the parsed data stays as it was.
        EXPECT_EQ(read_file("cache/data/recipes"), "old");
        // The next call within two hours does nothing; the one after tries again.
        const std::size_t asked = source.requests().size();
        EXPECT_THAT(update(kNoon + 7199s), ElementsAre());
        EXPECT_EQ(source.requests().size(), asked);
    }
}

TEST_F(DataFileUpdateTest, ASourceThatIsDownFailsTheUpdate) {
    RefusingPort down;
    // Overrides the fixture's setting for this test. The client files come first in the order, so
    // the very first download fails, and the zero requests below show that the update stops there.
    ScopedEnv refused{kDatafileClientBaseSetting, "http://127.0.0.1:" + std::to_string(down.port()) + "/"};
    std::vector<std::string> lines = update(kNoon);
    EXPECT_THAT(lines, Contains(testing::StartsWith("WARNING: Failed to update data files: ")));
    EXPECT_EQ(read_file(kLastUpdateStamp), "failed");
    EXPECT_EQ(source.requests().size(), 0u);
    // At exactly two hours the attempt no longer holds the update back.
    EXPECT_THAT(update(kNoon + 7200s), Contains("INFO: Updating data files..."));
}

TEST_F(DataFileUpdateTest, OnlyOneUpdateRunsAtATime) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> seen{0};
    source.set_handler([&](const ReceivedRequest&) {
        // The increment yields the old value, so the first request alone waits; it keeps the first
        // update in the middle of a download.
        if (seen++ == 0) released.wait();
        return Reply::with_length(200, "x");
    });
    std::thread first([&] { update_data_files(kNoon); });
    // Waits up to ten seconds, 1000 steps of 10 ms, for the other thread to reach the source.
    for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(seen, 1);
    // Past the attempt interval: only the running update keeps this call from downloading.
    update_data_files(kNoon + 3 * kDataFileAttemptInterval);
    // The second call came back while the first was still held, so it neither waited nor sent a
    // request.
    EXPECT_EQ(seen, 1);
    release.set_value();
    first.join();
    EXPECT_EQ(seen, 22);
    // The stamp bears the first call's time, so the second call wrote none.
    EXPECT_EQ(read_file(kLastUpdateStamp), show_stamp({version_id(), kNoon}));
}

}  // namespace
}  // namespace grumvale::test
