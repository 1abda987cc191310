#pragma once
// The server's start: the allocator settings, the log channels and the process-wide record, the
// database worker tables, the listener and the accept loop (proxy/Gate), and the clean shutdown.
#include <chrono>

#include "proxy/Server.h"

namespace grumvale {

// Memory the allocator keeps, once freed, for the next request instead of returning it to the
// system, and the size from which a block is mapped on its own. Pages and their buffers (tens to
// hundreds of KiB) are made on one thread and freed on another for every request; by default the
// allocator gave their memory back and faulted it in again each time.
inline constexpr int kAllocatorTrimThresholdBytes = 8 * 1024 * 1024;
inline constexpr int kAllocatorMmapThresholdBytes = 1024 * 1024;
// The allocator's arenas. By default each of the pooled threads that serve requests came to have an
// arena of its own, each keeping its own freed memory: RSS crept up by a megabyte now and then over a
// day of pages (16% from 10,000 to 100,000 pages under load) while a few shared arenas stay flat.
inline constexpr int kAllocatorArenas = 2;

// How long a clean shutdown waits for page-load rows still waiting for the status behind their page.
inline constexpr std::chrono::seconds kShutdownRowsWait{10};

// Starts the two log channels and builds the process-wide record.
LogChannels log_channels();
// Opens the four text logs and the chat database (with its worker) and makes the shutdown key.
GlobalRef make_global_ref_stuff();

// Fails unless GRUMVALE_SERVER (when set) is an absolute http or https URL.
void check_game_server_setting();

// Runs the server until an accepted shutdown; prints "Shutting down." on the way out.
void run_server(RequestHandler page_handler, RequestHandler chat_handler, int port);

}  // namespace grumvale
