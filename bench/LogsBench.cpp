// The ascension-log work: compressing and checking a 50 MB page-load database with no pause between
// chunks (MB/s and the process's peak memory), and the log-parse runner over 10,000 rows with a
// script that reads every line.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/FileNames.h"
#include "proxy/LogCompression.h"
#include "script/LogParse.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/TestEnv.h"

using namespace grumvale;

namespace {

// Page-like text: a fixed frame with varying numbers and words, so bzip2 has real work to do.
std::string page_text(std::mt19937& random, std::size_t size) {
    static const char* words[] = {"adventure", "meat", "familiar", "fight", "turn", "item", "choice", "skill"};
    std::string page = "<html><head><title>Page</title></head><body><table>";
    while (page.size() < size) {
        page += "<tr><td class=\"w" + std::to_string(random() % 97) + "\">" + words[random() % 8] + " " +
                std::to_string(random()) + "</td></tr>\n";
    }
    // The loop stops at the first row that reaches size, so the page may be too long; cutting it,
    // even inside a tag, makes every page exactly size bytes.
    page.resize(size);
    return page;
}

void fill_log(const std::string& path, int rows, std::size_t page_size) {
    SqliteDb db = open_db_path(path);
    create_pageloads_table(db);
    // The fixed seed gives each run of the same build the same text, so its times can be compared.
    std::mt19937 random(42);
    // One transaction for all rows: otherwise each INSERT would commit by itself and those commits
    // would dominate the filling.
    db_exec(db, "BEGIN;");
    for (int i = 0; i < rows; ++i)
        db_exec(db,
                "INSERT INTO pageloads(time, sessionid, requestedurl, parameters, retrievedurl, pagetext) "
                "VALUES('t', 's', ?, ?, ?, ?);",
                {"/fight.php?action=attack&round=" + std::to_string(i), R"([("whichitem","12"),("pwd","x")])",
                 "/fight.php?ireallymeanit=1", page_text(random, page_size)});
    db_exec(db, "COMMIT;");
}

// Linux gives ru_maxrss in KiB, as the highest value since the process started. It never falls, so
// filling the log and benchmarks run earlier count too.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

static void BM_CompressAndCheck50MB(benchmark::State& state) {
    test::TempDir dir;
    // Set before path_for_kind is asked below, so that the log lands in the temporary folder.
    test::ScopedEnv data("GRUMVALE_DIRECTORY", dir.path());
    const std::string original = dir.path() + "/original.sqlite3";
    // 4000 pages of 10 KiB are 40.96 MB of text before the other columns and SQLite's overhead;
    // file_MB reports the real size.
    fill_log(original, 4000, 10 * 1024);
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(original));
    const std::string plain = path_for_kind("sqlite3 log", pageload_db_file_name("Bench", 1));
    for (auto _ : state) {
        // Every pass must start alike: no .bz2 from the pass before, and the plain database in
        // place. Removing a file that is not there is no error, so the first pass works too, and
        // the copying stays out of the timing.
        state.PauseTiming();
        std::filesystem::remove(plain + ".bz2");
        std::filesystem::copy_file(original, plain, std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        compress_old_logs("Bench", 2, {}, std::chrono::milliseconds(0));
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_CompressAndCheck50MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

static void BM_LogParse10kRows(benchmark::State& state) {
    test::TempDir dir;
    const std::string path = dir.path() + "/log.sqlite3";
    fill_log(path, 10000, 2 * 1024);
    // Opened once, so the timing covers the script's run and not the opening of the database.
    SqliteDb db = open_db_path(path);
    const std::string script =
        "local n, bytes = 0, 0\n"
        "for _, idx in ipairs(get_log_lines()) do\n"
        "  bytes = bytes + #(get_line_text(idx, 'pagetext') or '')\n"
        "  local params = get_line_allparams(idx)\n"
        "  if params.round and get_url_path(get_line_text(idx, 'requestedurl')) == '/fight.php' then n = n + 1 end\n"
        "end\n"
        "set_log_info(1, 'Bench', 1, 'k')\n"
        "return {fights = n, bytes = bytes}";
    for (auto _ : state) {
        test::CaptureStdout quiet;
        lua::ParsedLog parsed = lua::run_parselog_script(script, db.get());
        benchmark::DoNotOptimize(parsed);
    }
    // The count must match the rows given to fill_log, or the rate per row is wrong.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LogParse10kRows)->Unit(benchmark::kMillisecond)->UseRealTime();
