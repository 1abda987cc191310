#include "base/Platform.h"

#include <bzlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Util.h"

extern char** environ;

namespace grumvale {

namespace {

[[noreturn]] void raise_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// An open file descriptor, closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void write_all(int fd, std::string_view bytes, const std::string& what) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(what);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string platform_name() { return "linux"; }

int platform_init(const std::function<int()>& main_action) {
    std::signal(SIGPIPE, SIG_IGN);
    return main_action();
}

void platform_launch_browser(int port) {
    std::string command = "xdg-open http://localhost:" + std::to_string(port) + "/";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return;
    // Reaped in the background so that no zombie is left; nothing is reported.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
    std::string dir = directory.empty() ? std::string(".") : directory;
    std::string templ = dir + "/temp-fileXXXXXX.tmp";
    Fd file;
    file.fd = ::mkstemps(templ.data(), 4);  // mode 0600
    if (file.fd < 0) raise_errno("creating a temporary file in " + dir);
    write_all(file.fd, text, "writing " + templ);
    write_all(file.fd, "\n", "writing " + templ);
    if (::fsync(file.fd) != 0) raise_errno("syncing " + templ);
    if (::close(file.fd) != 0) {
        file.fd = -1;
        raise_errno("closing " + templ);
    }
    file.fd = -1;
    if (::rename(templ.c_str(), target.c_str()) != 0) raise_errno("renaming " + templ + " to " + target);
    // Make the rename itself durable: the new entry is in the target's directory, which need not be
    // the one that held the temporary file.
    std::string target_dir = std::filesystem::path(target).parent_path().string();
    Fd d;
    d.fd = ::open(target_dir.empty() ? "." : target_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d.fd >= 0) ::fsync(d.fd);
}

namespace {

void decompress_bzip2_file(const std::string& source, const std::string& target) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
    if (!in) raise_errno("opening " + source);
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
    if (!out) raise_errno("creating " + target);
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2: cannot start decompression");
    std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&stream, [](bz_stream* s) { BZ2_bzDecompressEnd(s); });
    std::vector<char> input(1 << 16), output(1 << 16);
    int rc = BZ_OK;
    bool eof = false;
    while (rc != BZ_STREAM_END) {
        if (stream.avail_in == 0 && !eof) {
            std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
            if (std::ferror(in.get())) raise_errno("reading " + source);
            eof = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(n);
        }
        if (eof && stream.avail_in == 0) throw std::runtime_error("bzip2: data ends before the end of the stream");
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) throw std::runtime_error("bzip2: damaged data (" + std::to_string(rc) + ")");
        std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0 && std::fwrite(output.data(), 1, produced, out.get()) != produced) raise_errno("writing " + target);
    }
    if (std::fflush(out.get()) != 0) raise_errno("writing " + target);
}

}  // namespace

namespace {

// What an earlier copy may have left beside the target: SQLite would apply a stale write-ahead log
// or hot journal to the new copy.
void remove_database_leftovers(const std::string& target) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(target + suffix, ec);
        if (ec) throw std::system_error(ec, "removing " + target + suffix);
    }
}

// Copies a page-load database that its worker may still be writing. The databases keep a
// write-ahead log, so the file alone lacks the latest pages: SQLite's backup reads the database
// as a whole, log included, in one consistent snapshot.
void copy_database(const std::string& source, const std::string& target) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) raise_errno("opening " + source);
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    std::unique_ptr<sqlite3*, void (*)(sqlite3**)> close_src(&src, [](sqlite3** db) { sqlite3_close(*db); });
    std::unique_ptr<sqlite3*, void (*)(sqlite3**)> close_dst(&dst, [](sqlite3** db) { sqlite3_close(*db); });
    auto fail = [](sqlite3* db, int rc, const std::string& what) {
        throw SqliteError(rc, "SQLite3 returned error " + std::to_string(rc) + " while " + what + ": " +
                                         (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    };
    int rc = sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) fail(src, rc, "opening " + source);
    sqlite3_busy_timeout(src, 10000);
    rc = sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) fail(dst, rc, "creating " + target);
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (backup == nullptr) fail(dst, sqlite3_errcode(dst), "copying " + source);
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) fail(dst, rc, "copying " + source);
}

}  // namespace

std::string temp_logparse_db(const std::string& path, bool compressed) {
    const std::string target = kTempLogparseDb;
    remove_database_leftovers(target);
    if (compressed) {
        decompress_bzip2_file(path, target);
    } else {
        std::filesystem::remove(target);
        copy_database(path, target);
    }
    return target;
}

}  // namespace grumvale
