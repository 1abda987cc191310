// The chat log: messages sorted by kind into their tables, unreadable replies kept whole.
#include "store/ChatLog.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/Util.h"
#include "base/Globals.h"
#include "base/OneSlot.h"
#include "support/DbWorker.h"
#include "support/Expect.h"
#include "support/TestEnv.h"
#include "store/Database.h"

namespace grumvale {
namespace {

using grumvale::test::printed;

using test::CaptureStdout;
using test::DbWorker;
using test::joined;
using test::TempDir;

// A chat log on a database worker of its own. The messages under test are written through the
// queue of the same worker that table() queries, so a test can log messages and then read the rows
// back.
struct ChatLogFixture {
    ChatLogFixture() {
        db.enqueue([](SqliteDb& handle) { create_chat_log_tables(handle); });
        ref.globalstuff = std::make_shared<GlobalRefStuff>();
        ref.globalstuff->chatlog_enqueue = db.queue();
    }
    std::vector<std::string> table(const std::string& sql) { return joined(db.query(sql)); }

    // The order of the members matters: db builds its path from dir, so dir must be constructed
    // first. Destruction goes the other way, so the worker is gone before its directory.
    TempDir dir;
    DbWorker db{dir.path() + "/" + kChatLogFileName};
    RefType ref;
};

// One run of log_chat_messages over some replies, with the rows expected in each table as cells
// joined by bars, and the lines expected on the console. An empty list means that the table must
// stay empty, so each case also checks that nothing lands in the wrong table.
struct ChatCase {
    std::string name;
    std::vector<std::string> replies;
    std::vector<std::string> publics;   // mid|time|channel|playerid|msg|rawjson
    std::vector<std::string> privates;  // time|playerid|msg|rawjson
    std::vector<std::string> others;    // time|msg|rawjson
    std::vector<std::string> unrecognized;
    std::vector<std::string> oldchat;
    std::vector<std::string> console;
};

// The type chooses the table, but a private message without a usable "who", or a public one
// without a channel, goes to "other". A message whose type, time or msg cannot be read goes to
// "unrecognized" with a warning. A reply that is no JSON object with a list under "msgs" is kept
// whole in "oldchat".
TEST(ChatLog, MessagesGoToTheTableOfTheirKind) {
    // The numbers come as JSON numbers in some messages and as texts in others, since both forms
    // must be read.
    const std::string pub = R"({"type":"public","mid":"7","time":100,"channel":"games","who":{"id":"42","name":"Al"},"msg":"hi"})";
    // The members are in an unusual order on purpose: the rawjson column must show them as they
    // came, not sorted.
    const std::string priv = R"({"msg":"psst","type":"private","who":{"id":9},"time":"1700000000"})";
    // A raw string does not process escapes, so the two bytes of the accented letter stand in an
    // ordinary literal between two raw ones.
    const std::string unicode = R"({"type":"private","time":5,"who":{"id":1},"msg":"caf)" "\xc3\xa9" R"("})";
    // The message with mid 7 comes in two replies and is stored as one row. Times may be texts
    // with blanks around them, so " 12\n" is 12, but "12x" is unreadable. The last reply of the
    // final case lacks its closing brackets: the complete message inside it is not picked out.
    const ChatCase cases[] = {
        {"empty msgs", {R"({"msgs":[]})"}, {}, {}, {}, {}, {}, {}},
        {"public stored once",
         {R"({"msgs":[)" + pub + "]}", R"({"last":"8","msgs":[)" + pub + "]}"},
         {"7|100|games|42|hi|" + pub},
         {}, {}, {}, {}, {}},
        {"private, member order kept", {R"({"msgs":[)" + priv + "," + unicode + "]}"},
         {}, {"1700000000|9|psst|" + priv, "5|1|caf\xc3\xa9|" + unicode}, {}, {}, {}, {}},
        {"private without who is other",
         {R"({"msgs":[{"type":"private","time":1,"msg":"a"},{"type":"private","time":2,"msg":"b","who":5}]})"},
         {}, {},
         {R"(1|a|{"type":"private","time":1,"msg":"a"})", R"(2|b|{"type":"private","time":2,"msg":"b","who":5})"},
         {}, {}, {}},
        {"public without channel is other",
         {R"({"msgs":[{"type":"public","mid":3,"time":1,"who":{"id":2},"msg":"m"}]})"},
         {}, {}, {R"(1|m|{"type":"public","mid":3,"time":1,"who":{"id":2},"msg":"m"})"}, {}, {}, {}},
        {"times: string, rounding halves to even",
         {R"({"msgs":[{"type":"event","time":" 12\n","msg":"a"},{"type":"event","time":12.6,"msg":"b"},)"
          R"({"type":"event","time":12.5,"msg":"c"},{"type":"event","time":13.5,"msg":"d"}]})"},
         {}, {},
         {R"(12|a|{"type":"event","time":" 12\n","msg":"a"})", R"(13|b|{"type":"event","time":12.6,"msg":"b"})",
          R"(12|c|{"type":"event","time":12.5,"msg":"c"})", R"(14|d|{"type":"event","time":13.5,"msg":"d"})"},
         {}, {}, {}},
        {"unreadable members are unrecognized",
         {R"({"msgs":[{"type":"event"},{"type":"private","time":"12x","msg":"a","who":{"id":1}},)"
          R"({"time":1,"msg":"no type"},{"type":7,"time":1,"msg":"m"},{"type":"event","time":1,"msg":5}]})"},
         {}, {}, {},
         {R"({"type":"event"})", R"({"type":"private","time":"12x","msg":"a","who":{"id":1}})",
          R"({"time":1,"msg":"no type"})", R"({"type":7,"time":1,"msg":"m"})", R"({"type":"event","time":1,"msg":5})"},
         {},
         std::vector<std::string>(5, "WARNING: unrecognized chat type")},
        {"elements that are no objects are dropped",
         {R"({"msgs":[5,"x",{"type":"event","time":1,"msg":"kept"}]})"},
         {}, {}, {R"(1|kept|{"type":"event","time":1,"msg":"kept"})"}, {}, {},
         {"WARNING: unrecognized chat message", "WARNING: unrecognized chat message"}},
        {"unreadable replies kept whole",
         {"not json \xff", R"([{"type":"event","time":1,"msg":"m"}])", R"({"msgs":{"type":"event"}})", R"({"other":1})",
          R"({"msgs":[{"type":"event","time":1,"msg":"m"})"},
         {}, {}, {}, {},
         {"not json \xff", R"([{"type":"event","time":1,"msg":"m"}])", R"({"msgs":{"type":"event"}})", R"({"other":1})",
          R"({"msgs":[{"type":"event","time":1,"msg":"m"})"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new database, so rows of one case cannot satisfy or spoil the next.
        ChatLogFixture f;
        // Only the logging runs under the capture, so the list holds just what log_chat_messages
        // printed, and an unexpected line fails the case too.
        auto console = printed([&] {
            for (const auto& reply : c.replies) log_chat_messages(f.ref, reply);
        });
        EXPECT_EQ(f.table("SELECT mid, time, channel, playerid, msg, rawjson FROM public ORDER BY mid;"), c.publics);
        // Sorting by idx gives the rows in the order in which the messages stood in the replies.
        EXPECT_EQ(f.table("SELECT time, playerid, msg, rawjson FROM private ORDER BY idx;"), c.privates);
        EXPECT_EQ(f.table("SELECT time, msg, rawjson FROM other ORDER BY idx;"), c.others);
        EXPECT_EQ(f.table("SELECT rawjson FROM unrecognized ORDER BY idx;"), c.unrecognized);
        EXPECT_EQ(f.table("SELECT text FROM oldchat ORDER BY idx;"), c.oldchat);
        EXPECT_EQ(console, c.console);
    }
}

TEST(ChatLog, IntegersAreStoredAsIntegers) {
    ChatLogFixture f;
    log_chat_messages(f.ref, R"({"msgs":[{"type":"public","mid":"7","time":"100","channel":"c","who":{"id":"42"},"msg":"m"}]})");
    // Read as text, 7 and "7" would look the same, so the query asks SQLite for the storage type.
    // The ids and the time came as JSON texts and must have been converted.
    EXPECT_EQ(f.table("SELECT typeof(mid), typeof(time), typeof(playerid) FROM public;"),
              std::vector<std::string>{"integer|integer|integer"});
}

TEST(ChatLog, AFailureWithOneMessageDoesNotStopTheOthers) {
    ChatLogFixture f;
    int calls = 0;
    // The real queue is kept before the wrapper takes its place, so that the wrapper can pass on
    // what it does not refuse.
    auto enqueue = f.db.queue();
    f.ref.globalstuff->chatlog_enqueue = [&](DbAction action) {
        // The first call belongs to message "a", which is lost with one error line. The second,
        // for "b", reaches the database, so the messages are enqueued one by one and an exception
        // is caught for each.
        if (++calls == 1) throw std::runtime_error("queue refused");
        enqueue(std::move(action));
    };
    auto console = printed([&] {
        log_chat_messages(f.ref, R"({"msgs":[{"type":"event","time":1,"msg":"a"},{"type":"event","time":2,"msg":"b"}]})");
    });
    EXPECT_EQ(console, std::vector<std::string>{"ERROR: handle_msg exception: queue refused"});
    EXPECT_EQ(f.table("SELECT time, msg FROM other ORDER BY idx;"), std::vector<std::string>{"2|b"});
}

TEST(ChatLog, OpensTheChatLogInTheDataDirectory) {
    TempDir dir;
    test::ScopedEnv data("GRUMVALE_DIRECTORY", dir.path());
    // The folders under the data directory do not exist yet; starting the chat log has to make
    // them.
    const DbQueue chatlog = start_chat_log();
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/logs/chat/chat-log.sqlite3"));
    // A second start finds the tables there and keeps them.
    const DbQueue again = start_chat_log();
    // The query runs as an action on the queue, so its result comes back through a slot. The
    // action shares ownership of it, which keeps the slot alive for as long as either side needs
    // it.
    auto tables = std::make_shared<OneSlot<std::vector<std::string>>>();
    again([tables](SqliteDb& db) {
        // The filter leaves out the tables SQLite keeps for itself, and the rowid order is the
        // order in which the tables were made.
        tables->fill(joined(db_query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%' ORDER BY rowid;")));
    });
    EXPECT_EQ(tables->read(), (std::vector<std::string>{"public", "private", "other", "unrecognized", "oldchat"}));
}

// Descriptors of this process open on the file.
int descriptors_on(const std::string& path) {
    int count = 0;
    // Linux lists a process's descriptors here as links to the files they are open on. The links
    // give resolved paths, so the path passed in must be absolute and without symbolic links.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The overload with an error code is needed because a descriptor can be gone by the time
        // its link is read; such an entry is skipped instead of throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path && !ec) ++count;
    }
    return count;
}

TEST(ChatLog, AChatLogWhoseTablesCannotBeMadeIsClosedAgain) {
    TempDir dir;
    test::ScopedEnv data("GRUMVALE_DIRECTORY", dir.path());
    // This has to be the very file that start_chat_log opens, so it comes from the same kind and
    // name.
    const std::string path = path_for_kind("sqlite3 chatlog", kChatLogFileName);
    {
        SqliteDb db = open_db_path(path);
        // A name the first table needs is taken by an index.
        db_exec(db, "CREATE TABLE t(x);");
        // Tables and indexes share one set of names in SQLite, so creating the table "public" must
        // now fail.
        db_exec(db, "CREATE INDEX public ON t(x);");
    }
    // The block above has closed its handle, so any descriptor counted later was left by
    // start_chat_log.
    ASSERT_EQ(descriptors_on(path), 0);
    // Each failed start must reach the caller as an exception and close what it opened; a handle
    // left behind would add up over the three rounds.
    for (int i = 0; i < 3; ++i) {
        printed([&] { EXPECT_THROW(start_chat_log(), SqliteError); });
    }
    EXPECT_EQ(descriptors_on(path), 0);
}

}  // namespace
}  // namespace grumvale
