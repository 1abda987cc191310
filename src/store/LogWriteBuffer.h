#pragma once
// SQLite's own file layer with one change: what a transaction writes to a database's write-ahead log
// is gathered and written with one system call when the transaction commits. SQLite writes every
// page of the log as two pieces (its frame header and the page), so a page-load row of 40 KiB took
// some thirty writes; they are all in one place of the file, one after the other.
//
// The log is written to the file, whole, before SQLite publishes the commit to other handles (and
// before anything reads the log again), and a failing write fails the commit as before. Only the
// handles opened with this layer gather; other handles on the same files read them as ever.
#include <cstddef>

namespace grumvale {

// The most a log handle gathers before it writes out what it holds (a larger row is written in
// pieces of this size): a page-load row of a big page and its index pages.
inline constexpr std::size_t kLogWriteBufferBytes = 128 * 1024;

// The name of the layer, to open a handle with; registered with SQLite at the first call.
const char* log_write_buffer_vfs();

}  // namespace grumvale
