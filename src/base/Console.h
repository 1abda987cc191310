#pragma once
// Standard output for the whole process. Lines go whole through a bounded queue to one writer
// thread, so lines of different threads never interleave and no thread that prints ever waits for
// the output: when standard output is not read (a full pipe, a paused terminal) only the writer
// waits, and lines past the bound are dropped and counted.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace grumvale {

// How many lines may wait for the console writer; past it new lines are dropped.
inline constexpr std::size_t kConsoleQueueLines = 4096;
// How long shutdown waits for the queued lines to be written.
inline constexpr std::chrono::milliseconds kConsoleFlushTimeout{2000};

// Queues the text and a line feed as one unit; never waits for the output. When the queue is full
// the line is dropped, and once the writer catches up it writes
// "WARNING: <n> console lines dropped: standard output was not being read".
void console_line(std::string_view line);

// Waits until every line queued before the call is written; false when the timeout passed first.
bool flush_console(std::chrono::milliseconds timeout = kConsoleFlushTimeout);

}  // namespace grumvale
