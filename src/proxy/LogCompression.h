#pragma once
// Compression of a character's finished ascension logs after a login: each earlier ascension's
// page-load database is bzip2-compressed to a temporary name, synced and renamed into place, checked
// by decompressing it against the plain file, and only then is the plain file removed. The work is
// paced with a pause before every chunk so it stays gentle beside page loads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace grumvale {

// The pause before each chunk of compressed data written or read back.
inline constexpr std::chrono::milliseconds kCompressionChunkPause{100};
// The size of one chunk read from a file or passed to bzip2.
inline constexpr std::size_t kCompressionChunkBytes = 64 * 1024;
// Appended to the compressed file's name while it is written; renamed away once it is complete.
inline constexpr const char* kCompressionTempSuffix = ".part";

// Whether a page-load database file (by file name) is open in this process; such a file is skipped.
using LogOpenCheck = std::function<bool(const std::string& file_name)>;

// Whether the bzip2 file decompresses to exactly the bytes of the plain file; each compressed chunk is
// read after the pause. Damaged or short compressed data counts as different.
bool same_after_decompression(const std::string& plain, const std::string& compressed,
                              std::chrono::milliseconds pause = kCompressionChunkPause);

// Compresses the page-load databases of ascensions 1 to current - 1 of the character, one after the
// other. A file is compressed byte for byte as it is; only one with a write-ahead log beside it is
// first opened as a database, plainly, to fold that log in (one whose log stays in use is skipped
// with a warning). An archive already in place that matches the plain file (left by a run
// interrupted after its rename) finishes that run; any other is reported and both files stay as they
// are. A character name that would leave the log folder, and an I/O failure, end the loop and reach
// the caller. The login runs it through fork_labelled("proxy:compresslogs", ...).
void compress_old_logs(const std::string& character_name, std::int64_t current_ascension,
                       const LogOpenCheck& is_open = {}, std::chrono::milliseconds pause = kCompressionChunkPause);

}  // namespace grumvale
