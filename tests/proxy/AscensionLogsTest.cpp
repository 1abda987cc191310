// The ascension-log page and the upload of a parsed log: the list, the choice of a log, the parsed
// file, the upload form against a fake log-upload service and the result page.
#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "base/Uri.h"
#include "base/Util.h"
#include "proxy/AscensionLogs.h"
#include "proxy/LogUpload.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/Expect.h"
#include "support/FakeUpstream.h"
#include "support/TestEnv.h"

namespace grumvale::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

// Lower-case letters and digits, the form of log id that the tests below expect to be accepted;
// the fake service's default reply carries it.
const std::string kId = "0123456789abcdefghijklmnopqrstuvwxyz0123";  // 40 characters

// Expects padded text whose length is a multiple of 4. EVP_DecodeBlock writes 3 bytes for each 4
// characters and counts the padding as zero bytes, so the '=' signs decide how many to cut: "YWI="
// gives n = 3, less 1, which leaves "ab".
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

// Inflates in a single call, so the unpacked text has to fit the 1 MiB buffer; with Z_FINISH, a
// larger or truncated stream would not return Z_STREAM_END and the test would fail.
std::string gunzip(const std::string& bytes) {
    z_stream s{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer; a bare
    // zlib stream would be refused.
    EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Names sort ascending and numbers descending by value: 12 comes before 3, where a text comparison
// would put "3" first. The last hyphen splits name from number, so "Mary-Sue-2" is log 2 of
// "Mary-Sue". Left out are entries with no hyphen, an empty name ("-4"), an empty number ("Cy-"),
// another character in place of the dot, or anything after the known endings, such as .tmp or
// -wal.
TEST(LogListTest, EntriesFollowTheNamingScheme) {
    const std::vector<std::string> names = {
        "Bob-1.ascension-log.sqlite3",       "Ann-3.ascension-log.sqlite3",      "Ann-12.ascension-log.sqlite3.bz2",
        "Ann-3.ascension-log.sqlite3.tmp",   ".",                                "..",
        "x.ascension-log.sqlite3",           "Mary-Sue-2.ascension-log.sqlite3", "Zed-7Xascension-log.sqlite3",
        "Ann-3.ascension-log.sqlite3.bz2",   "-4.ascension-log.sqlite3",         "Cy-.ascension-log.sqlite3",
        "Ann-3.ascension-log.sqlite3-wal",   "Ann-3.ascension-log.sqlite3.bz2.part"};
    EXPECT_THAT(list_log_entries(names),
                ElementsAre(LogEntry{"Ann", 12, true}, LogEntry{"Ann", 3, false}, LogEntry{"Ann", 3, true},
                            LogEntry{"Bob", 1, false}, LogEntry{"Mary-Sue", 2, false}));
    // Two entries that differ just in compression keep the order they came in: here the archive is
    // given first and stays first, while above the plain file led.
    EXPECT_THAT(list_log_entries({"Ann-3.ascension-log.sqlite3.bz2", "Ann-3.ascension-log.sqlite3"}),
                ElementsAre(LogEntry{"Ann", 3, true}, LogEntry{"Ann", 3, false}));
}

TEST(LogListTest, PageGroupsByNameWithSmallLinksForArchives) {
    const std::string head =
        "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
        "are still being developed.<table>\n";
    // With no logs the table is still opened and closed, with no rows in it.
    EXPECT_EQ(log_list_page({}, "p"), head + "</table></body></html>");
    EXPECT_EQ(log_list_page({{"Ann", 12, true}, {"Ann", 3, false}, {"Bob", 1, false}}, "abc"),
              head +
                  "<tr><td>Ann</td><td><small><a href=\"custom-logs?which=Ann-12&pwd=abc\">12</a></small>, "
                  "<a href=\"custom-logs?which=Ann-3&pwd=abc\">3</a></td></tr>\n"
                  "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-1&pwd=abc\">1</a></td></tr>\n"
                  "</table></body></html>");
    // Text from outside is escaped in the page and encoded in the link.
    EXPECT_EQ(log_list_page({{"<b>A&B \"x\"", 2, false}}, "p w&d"),
              head +
                  "<tr><td>&lt;b&gt;A&amp;B &quot;x&quot;</td><td>"
                  "<a href=\"custom-logs?which=%3Cb%3EA%26B+%22x%22-2&pwd=p+w%26d\">2</a></td></tr>\n"
                  "</table></body></html>");
}

// The secret goes into the form as it stands in the log info, already hashed; upload_form does not
// hash it again.
TEST(LogUploadFormTest, FieldsInOrderWithTheLogGzippedInBase64) {
    // The two bytes at the end are one UTF-8 character, so the round trip also shows that text
    // outside ASCII survives packing.
    const std::string json = "{\"turns\":[1,2,3],\"name\":\"\xc3\xa9\"}";
    const Params form = upload_form({1234567, "Ann Marie", 12, md5_hex("k")}, json);
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"action", "store"}));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"playerid", "1234567"}));
    EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"secretkey", md5_hex("k")}));
    EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"charactername", "Ann Marie"}));
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"ascensionnumber", "12"}));
    EXPECT_EQ(form[5].first, "base64gzippedjsonlog");
    // Unpacked before comparing, because the compressed bytes may differ between zlib builds while
    // the content may not.
    EXPECT_EQ(gunzip(base64_decode(form[5].second)), json);
    // The two padding cases: 2 bytes leave one '=', and 4 bytes are a full group of 3 plus 1 left
    // over, which takes two.
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
    // The printed form hides the secret behind a fixed run of asterisks, so neither the hash nor
    // its length shows.
    EXPECT_EQ(show_log_info(lua::LogInfo{5, "Bob", 2, md5_hex("k")}), "LogInfo: Just (5,\"Bob\",2,\"********\")");
    EXPECT_EQ(show_log_info(std::nullopt), "LogInfo: Nothing");
}

// An id counts when the reply has exactly one "logid: " with its space, followed by 40 lower-case
// letters or digits. Other lines around it do no harm, but a second id makes the reply ambiguous
// and yields nothing, even if both are equal. The refused ids are one character short or have
// upper-case letters at positions 20 to 29.
TEST(LogUploadFormTest, LogIdRules) {
    const struct {
        std::string reply;
        std::optional<std::string> id;
    } cases[] = {
        {"stored\nlogid: " + kId + "\n", kId},
        {"logid: " + kId, kId},
        {"logid: " + kId + "\nlogid: " + kId, std::nullopt},
        {"logid: " + kId.substr(1), std::nullopt},
        {"logid: " + kId.substr(0, 20) + "ABCDEFGHIJ" + kId.substr(30), std::nullopt},
        {"logid:" + kId, std::nullopt},
        {"error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(log_id_in_reply(c.reply), c.id);
    }
}

// A data directory with logs of Ann (3 plain, 12 compressed) and Bob (1 plain and compressed), a
// parse script and a fake upload service.
class AscensionLogsTest : public testing::Test {
protected:
    // The members are built before this body runs, so the relative paths here already resolve
    // inside the temporary directory.
    AscensionLogsTest() {
        for (const char* folder : {"cache/files", "logs/parsed", "scripts"}) std::filesystem::create_directories(folder);
        make_log("Ann-3", 3);
        make_log("Bob-1", 1);
        compress("Bob-1", false);
        make_log("Ann-12", 12);
        compress("Ann-12", true);
        // The script reports what it read: the name comes from the first row's sessionid and the
        // ascension number from the row count. A test can therefore tell from the output which
        // file was parsed and whether it was read whole.
        parse_script("set_log_info(42, get_line_text(1, 'sessionid'), #get_log_lines(), 'key')\n"
                     "return {pages = #get_log_lines()}");
    }
    static std::string plain(const std::string& stem) { return path_for_kind("sqlite3 log", stem + ".ascension-log.sqlite3"); }
    // Writes the stem into each row's sessionid and makes the row count equal to the log's number,
    // the two values that the parse script hands back.
    static void make_log(const std::string& stem, int rows) {
        SqliteDb db = open_db_path(plain(stem));
        create_pageloads_table(db);
        for (int i = 0; i < rows; ++i)
            db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', ?, '/');", {stem});
    }
    // Needs the plain file to exist already. With remove_plain the archive is left alone in the
    // folder, as for Ann-12; without it both forms stay, as for Bob-1.
    static void compress(const std::string& stem, bool remove_plain) {
        std::string bytes = read_file(plain(stem));
        // bzip2 can make small input larger, by up to 1% plus 600 bytes; the 1000 spare bytes
        // cover that for files up to 40,000 bytes.
        std::string out(bytes.size() + 1000, '\0');
        // Goes in as the room available and comes back as the compressed size, to which the buffer
        // is then cut.
        unsigned length = static_cast<unsigned>(out.size());
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, bytes.data(), static_cast<unsigned>(bytes.size()), 9, 0, 0),
                  BZ_OK);
        out.resize(length);
        // The stream is a temporary, closed at the end of the statement, so the archive is
        // complete before the plain file is removed.
        std::ofstream(plain(stem) + ".bz2", std::ios::binary) << out;
        if (remove_plain) std::filesystem::remove(plain(stem));
    }
    // Replaces the whole script, so a test can change the parser between two page calls.
    static void parse_script(const std::string& text) {
        std::ofstream("scripts/parselog.lua", std::ios::trunc) << text;
    }
    // Runs the page with the password "pw" and captures what it prints; the lines are handed over
    // when the caller asks for them, replacing those of an earlier call.
    std::string page(const std::optional<std::string>& which, std::vector<std::string>* lines = nullptr) {
        std::string result;
        std::vector<std::string> out = printed([&] { result = custom_logs_page(which, "pw"); });
        if (lines) *lines = out;
        return result;
    }
    std::string result_page(const std::string& base) {
        return "<html><body><p>Log uploaded to server with ID: <tt>" + kId +
               "</tt></p><p>Link to view log: <a href=\"" + base + "/brask/viewlog?logid=" + kId + "\">" + base +
               "/brask/viewlog?logid=" + kId + "</a></p><p>View simplified log: <a href=\"" + base +
               "/brask/viewlog-forumpost?logid=" + kId + "\">BBCode formatted for forum posting</a></p></body></html>";
    }

    // The order of these members matters: the settings and the working directory take their path
    // from dir, and upload takes its address from service. They are destroyed in reverse, so the
    // working directory guard ends before the directory it points into.
    TempDir dir;
    ScopedEnv data{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    FakeUpstream service{[](const ReceivedRequest&) { return Reply::with_length(200, "stored\nlogid: " + kId + "\n"); }};
    ScopedEnv upload{kLogUploadUrlSetting, service.url("")};
};

TEST_F(AscensionLogsTest, ListsTheFolder) {
    std::string list = page(std::nullopt);
    // The expected text stops at the start of Bob's cell: his log exists in both forms, and this
    // leaves open which link comes first.
    EXPECT_THAT(list, HasSubstr("<tr><td>Ann</td><td><small><a href=\"custom-logs?which=Ann-12&pwd=pw\">12</a></small>, "
                                "<a href=\"custom-logs?which=Ann-3&pwd=pw\">3</a></td></tr>\n"
                                "<tr><td>Bob</td><td>"));
    EXPECT_THAT(list, HasSubstr("which=Bob-1&pwd=pw\">1</a>"));
    EXPECT_THAT(list, HasSubstr("<small><a href=\"custom-logs?which=Bob-1&pwd=pw\">1</a></small>"));
}

TEST_F(AscensionLogsTest, AChosenLogIsParsedStoredAndUploaded) {
    std::vector<std::string> lines;
    EXPECT_EQ(page("Ann-3", &lines), result_page(service.url("")));
    // {"pages":3} is 11 characters long. The service's reply is printed after "ret: " with its
    // line breaks, so its final newline shows up as the empty line.
    EXPECT_THAT(lines, ElementsAre("processing " + plain("Ann-3"), "  parsing log", "json length: 11",
                                   "LogInfo: Just (42,\"Ann-3\",3,\"********\")", "ret: stored",
                                   "logid: " + kId, "", "log parsing done!"));
    EXPECT_EQ(read_file("logs/parsed/parsed-log-Ann-3.json"), "{\"pages\":3}");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_THAT(sent[0].target, testing::EndsWith("/grumvale/ascension-log"));
    EXPECT_EQ(sent[0].header("User-Agent"), version_id());
    const FormPairs form = form_decode_pairs(sent[0].body);
    ASSERT_EQ(form.size(), 6u);
    // The script passes the secret as plain 'key', and it is hashed by the time it is sent.
    EXPECT_EQ(form[2].second, md5_hex("key"));
    EXPECT_EQ(form[3].second, "Ann-3");
    EXPECT_EQ(gunzip(base64_decode(form[5].second)), "{\"pages\":3}");

    // The compressed file is the one parsed, alone or beside its plain file.
    EXPECT_EQ(page("Ann-12", &lines), result_page(service.url("")));
    EXPECT_EQ(lines[0], "processing compressed " + plain("Ann-12") + ".bz2");
    // The 12 rows counted by the script show that the archive was unpacked in full.
    EXPECT_EQ(read_file("logs/parsed/parsed-log-Ann-12.json"), "{\"pages\":12}");
    page("Bob-1", &lines);
    EXPECT_EQ(lines[0], "processing compressed " + plain("Bob-1") + ".bz2");
}

// Without log info the run stops before anything is stored or sent. With it, the JSON is stored
// even if the upload brings back no usable id, here because the reply holds two, so the parsed
// result is not lost.
TEST_F(AscensionLogsTest, NoLogInfoOrNoIdGivesAMessage) {
    parse_script("return {}");
    EXPECT_EQ(page("Ann-3"), "Log parsing error: No ascension turns found");
    EXPECT_FALSE(std::filesystem::exists("logs/parsed/parsed-log-Ann-3.json"));
    EXPECT_EQ(service.requests().size(), 0u);

    parse_script("set_log_info(1, 'Ann', 3, 'k') return {1}");
    service.set_handler([](const ReceivedRequest&) {
        return Reply::with_length(200, "logid: " + kId + "\nlogid: " + kId + "\n");
    });
    EXPECT_EQ(page("Ann-3"), "??? Failed to upload parsed log ???");
    EXPECT_EQ(read_file("logs/parsed/parsed-log-Ann-3.json"), "[1]");
}

TEST_F(AscensionLogsTest, AWhichThatNamesNoLogIsRefused) {
    // With this folder present, "sub/../Ann-3" can be walked from logs/raw, so its refusal does
    // not rest on a missing folder.
    std::filesystem::create_directories(dir.path() + "/logs/raw/sub");
    // "Nobody-1" is well formed but has no file; the others break the name form through a path
    // separator, dots alone or a missing number.
    for (const std::string which : {"Nobody-1", "../raw/Ann-3", "sub/../Ann-3", ".", "..", "Ann"}) {
        SCOPED_TRACE(which);
        printed([&] { EXPECT_THROW(custom_logs_page(which, "pw"), std::system_error); });
    }
    EXPECT_EQ(service.requests().size(), 0u);
    // The length of 6 keeps the NUL in the string. A C path call would stop at it and open Ann-3,
    // so the stem has to be refused as a whole.
    EXPECT_FALSE(is_log_stem(std::string("Ann-3\0", 6)));
    EXPECT_TRUE(is_log_stem("Mary-Sue-2"));
}

}  // namespace
}  // namespace grumvale::test
