#include "proxy/LogCompression.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Console.h"
#include "base/Fd.h"
#include "base/FileNames.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "store/Database.h"

namespace grumvale {
namespace {

// What a read gave: the bytes of one chunk, empty at the end of the file.
std::size_t read_chunk(int fd, std::vector<char>& buffer, const std::string& path) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) raise_errno("reading " + path);
    }
}

Fd open_reading(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) raise_errno("opening " + path);
    return fd;
}

void sync_directory_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid() || ::fsync(d.fd()) != 0) raise_errno("syncing the folder of " + path);
}

// Every committed page of the write-ahead log is moved into the file itself, so the plain file
// holds the whole log when it is compressed and removed.
void checkpoint(const std::string& path) {
    SqliteDb db = open_db_path(path);
    db_query(db, "PRAGMA wal_checkpoint(TRUNCATE);");
}

void pause_before_chunk(std::chrono::milliseconds pause) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// Compresses plain into target (created or truncated), each compressed chunk written after the pause,
// and syncs it to disk.
void compress_file(const std::string& plain, const std::string& target, std::chrono::milliseconds pause) {
    Fd in = open_reading(plain);
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid()) raise_errno("creating " + target);
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2: cannot start compression");
    std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&stream, [](bz_stream* s) { BZ2_bzCompressEnd(s); });
    std::vector<char> input(kCompressionChunkBytes), output(kCompressionChunkBytes);
    bool finishing = false;
    int rc = BZ_RUN_OK;
    while (rc != BZ_STREAM_END) {
        if (stream.avail_in == 0 && !finishing) {
            std::size_t n = read_chunk(in.fd(), input, plain);
            finishing = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(n);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        rc = BZ2_bzCompress(&stream, finishing ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END)
            throw std::runtime_error("bzip2: compression failed (" + std::to_string(rc) + ")");
        std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0) {
            pause_before_chunk(pause);
            write_all(out.fd(), std::string_view(output.data(), produced), "writing " + target);
        }
    }
    if (::fsync(out.fd()) != 0) raise_errno("syncing " + target);
    out.close_checked("closing " + target);
}

}  // namespace

bool same_after_decompression(const std::string& plain, const std::string& compressed,
                              std::chrono::milliseconds pause) {
    Fd original = open_reading(plain);
    Fd packed = open_reading(compressed);
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2: cannot start decompression");
    std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&stream, [](bz_stream* s) { BZ2_bzDecompressEnd(s); });
    std::vector<char> input(kCompressionChunkBytes), output(kCompressionChunkBytes), expected(kCompressionChunkBytes);
    int rc = BZ_OK;
    bool eof = false;
    while (rc != BZ_STREAM_END) {
        if (stream.avail_in == 0) {
            if (eof) return false;  // the compressed data ends early
            pause_before_chunk(pause);
            std::size_t n = read_chunk(packed.fd(), input, compressed);
            eof = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(n);
            if (eof) continue;
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) return false;
        std::size_t produced = output.size() - stream.avail_out;
        // Compare with the same number of bytes of the plain file.
        std::size_t have = 0;
        while (have < produced) {
            std::vector<char> part(produced - have);
            std::size_t n = read_chunk(original.fd(), part, plain);
            if (n == 0) return false;
            std::memcpy(expected.data() + have, part.data(), n);
            have += n;
        }
        if (std::memcmp(expected.data(), output.data(), produced) != 0) return false;
    }
    // Both must end together: nothing after the stream, nothing left of the plain file.
    std::vector<char> rest(1);
    return stream.avail_in == 0 && read_chunk(packed.fd(), rest, compressed) == 0 &&
           read_chunk(original.fd(), rest, plain) == 0;
}

void compress_old_logs(const std::string& character_name, std::int64_t current_ascension, const LogOpenCheck& is_open,
                       std::chrono::milliseconds pause) {
    for (std::int64_t n = 1; n < current_ascension; ++n) {
        const std::string file_name = pageload_db_file_name(character_name, n);
        const std::string plain = path_for_kind("sqlite3 log", file_name);
        if (!std::filesystem::exists(plain)) continue;
        // Its worker may still write it; a later login finds it closed.
        if (is_open && is_open(file_name)) continue;
        const std::string compressed = plain + ".bz2";
        const bool archived = std::filesystem::exists(compressed);
        checkpoint(plain);
        if (archived) {
            // Only a complete archive is ever renamed into place: one that matches is the work of a
            // run that ended before it removed the plain file. Any other stays, with both files.
            if (!same_after_decompression(plain, compressed, pause)) {
                console_line("Error: " + show_string(compressed) + " already exists.");
                continue;
            }
        } else {
            console_line("INFO: compressing " + plain);
            const std::string part = compressed + kCompressionTempSuffix;
            compress_file(plain, part, pause);
            if (::rename(part.c_str(), compressed.c_str()) != 0) raise_errno("renaming " + part + " to " + compressed);
            sync_directory_of(compressed);
            console_line("INFO: compressed " + plain);
        }
        if (!archived && !same_after_decompression(plain, compressed, pause)) {
            console_line("ERROR: compressed file is different from the original.");
            continue;
        }
        console_line("INFO: compression ok, removing file " + plain);
        if (::unlink(plain.c_str()) != 0) raise_errno("removing " + plain);
        for (const char* suffix : {"-wal", "-shm"}) ::unlink((plain + suffix).c_str());  // empty after the checkpoint
        sync_directory_of(plain);
    }
}

}  // namespace grumvale
