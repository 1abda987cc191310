/*
 * Runs the program's main action with broken-pipe signals ignored, opens a browser, replaces files
 * by way of a temporary one and lays out a plain copy of a log database. Failing file operations
 * throw std::system_error with the system's error code, and bad bzip2 data throws
 * std::runtime_error; only the browser launch fails silently. Descriptors, streams and the
 * decompressor are held by owners that release them when an exception passes.
 */
#include "Platform.h"

#include <bzlib.h>
#include <fcntl.h>
#include <spawn.h>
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

void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
    // write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6. A call interrupted by a signal is repeated.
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

}  // namespace

std::string platform_name() { return "linux"; }

int platform_init(const std::function<int()>& main_action) {
    // Without this, writing to a connection the other end has closed would kill the process; now
    // the write fails with EPIPE.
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

// Whoever opens the target finds the old text or the whole new one, never a part. The directory
// must be on the target's file system, since rename cannot cross to another. A newline is added
// after the text.
void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
    std::string dir = directory.empty() ? std::string(".") : directory;
    std::string templ = dir + "/temp-fileXXXXXX.tmp";
    Fd file;
    // The 4 is the length of the ".tmp" suffix. The call writes the chosen name into templ, which
    // the later messages and the rename use.
    file.fd = ::mkstemps(templ.data(), 4);  // mode 0600
    if (file.fd < 0) raise_errno("creating a temporary file in " + dir);
    write_all(file.fd, text.data(), text.size(), "writing " + templ);
    write_all(file.fd, "\n", 1, "writing " + templ);
    // Data goes to disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (::fsync(file.fd) != 0) raise_errno("syncing " + templ);
    if (::close(file.fd) != 0) {
        // The descriptor is given up even when close fails, so that the destructor does not close
        // it a second time.
        file.fd = -1;
        raise_errno("closing " + templ);
    }
    file.fd = -1;
    if (::rename(templ.c_str(), target.c_str()) != 0) raise_errno("renaming " + templ + " to " + target);
    // Make the rename itself durable.
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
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
        // Refills only once the input is used up: one 64 KiB block can expand to many output
        // blocks, each taking a round of its own.
        if (stream.avail_in == 0 && !eof) {
            std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
            if (std::ferror(in.get())) raise_errno("reading " + source);
            eof = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(n);
        }
        // Reached for a truncated file and also for an empty one, whose first read already returns
        // 0.
        if (eof && stream.avail_in == 0) throw std::runtime_error("bzip2: data ends before the end of the stream");
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) throw std::runtime_error("bzip2: damaged data (" + std::to_string(rc) + ")");
        std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0 && std::fwrite(output.data(), 1, produced, out.get()) != produced) raise_errno("writing " + target);
    }
    // Brings out write errors still hidden in the buffer; the closing by the owner would drop
    // them.
    if (std::fflush(out.get()) != 0) raise_errno("writing " + target);
}

}  // namespace

std::string temp_logparse_db(const std::string& path, bool compressed) {
    // One fixed path for every call, so a new call replaces the database an earlier one returned.
    const std::string target = kTempLogparseDb;
    if (compressed) {
        decompress_bzip2_file(path, target);
    } else {
        std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing);
    }
    return target;
}

}  // namespace grumvale
