#include "proxy/Startup.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Channel.h"
#include "base/Console.h"
#include "base/FileNames.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/Masking.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "store/ChatLog.h"
#include "store/DbWorkers.h"
#include "store/PageLoadLog.h"
#include "proxy/ContextBuilding.h"
#include "proxy/DataFileUpdate.h"
#include "proxy/Gate.h"

namespace grumvale {

GlobalRef make_global_ref_stuff() {
    auto global = std::make_shared<GlobalRefStuff>();
    global->files_log = open_info_log(kFilesDownloadedLog);
    global->timing_log = open_info_log(kTimingLog);
    global->lua_log = open_info_log(kLuaLog);
    global->http_log = open_info_log(kHttpLog);
    global->shutdown_key = make_shutdown_key();
    set_masked_shutdown_key(global->shutdown_key);
    global->chatlog_enqueue = start_chat_log();
    // A test-only hook: the end-to-end tests read the key from a file they name; never set otherwise.
    if (auto key_file = lookup_env("GRUMVALE_TEST_SHUTDOWN_KEY_FILE")) {
        write_file_via_temp(*key_file, ".", global->shutdown_key);
    }
    return global;
}

LogChannels log_channels() {
    LogChannels channels;
    channels.droplogchan = std::make_shared<Channel<LogAction>>();
    start_log_discarder(channels.droplogchan);
    channels.logchan = std::make_shared<Channel<LogAction>>();
    start_log_writer(channels.logchan);
    channels.global = make_global_ref_stuff();
    return channels;
}

namespace {

in_addr_t listen_address() {
    std::string text = lookup_env("GRUMVALE_LISTEN_ADDRESS").value_or("127.0.0.1");
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        throw InternalError("GRUMVALE_LISTEN_ADDRESS is not an IPv4 address: " + show_string(text));
    return addr.s_addr;
}

std::string dotted(in_addr_t address) {
    in_addr addr{};
    addr.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

}  // namespace


void check_game_server_setting() {
    auto text = lookup_env("GRUMVALE_SERVER");
    if (!text) return;
    auto uri = parse_absolute_uri(*text);
    std::string scheme = uri ? uri->scheme : "";
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!uri || (scheme != "http:" && scheme != "https:") || uri->host.empty())
        throw InternalError("GRUMVALE_SERVER is not an absolute http or https URL: " + show_string(*text));
}

void run_server(RequestHandler page_handler, RequestHandler chat_handler, int port) {
    check_game_server_setting();
    ::mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThresholdBytes);
    ::mallopt(M_MMAP_THRESHOLD, kAllocatorMmapThresholdBytes);
    ::mallopt(M_ARENA_MAX, kAllocatorArenas);
    auto shared = std::make_shared<ServerShared>();
    shared->channels = log_channels();
    set_request_handlers(*shared, std::move(page_handler), std::move(chat_handler));
    // The tables live until the process ends: their workers are detached threads.
    auto logdb = std::make_shared<DbWorkerTable>("sqlite3 log", "grv:dblogchan", "opening log db: ", create_pageloads_table);
    auto statedb = std::make_shared<DbWorkerTable>("state", "grv:dbstatechan", "opening state db: ", nullptr);
    shared->with_logdb_file = [logdb](const std::string& f, DbAction a) { logdb->with_file(f, std::move(a)); };
    shared->with_statedb_file = [statedb](const std::string& f, DbAction a) { statedb->with_file(f, std::move(a)); };
    // The login's compression of old ascension logs leaves the files open here alone.
    shared->channels.global->logdb_is_open = [logdb](const std::string& f) { return logdb->is_open(f); };
    auto ready = std::make_shared<std::atomic<bool>>(false);
    fork_labelled("grv:launchgrumvale", [ready, port] {
        *ready = true;
        if (lookup_env("GRUMVALE_LAUNCH_BROWSER") != std::optional<std::string>("0")) platform_launch_browser(port);
    });

    if (port < 1) throw InternalError("port out of range: " + std::to_string(port));
    raise_open_file_limit();
    // The listener lives until the process ends: connection threads may still wake it.
    const in_addr_t address = listen_address();
    shared->listen_address = dotted(address);
    auto listener = std::make_shared<Listener>(address, port);
    shared->wake_accept = [listener] { listener->wake(); };
    // The daily data-file refresh, once the server listens; it decides itself whether one is due.
    fork_labelled("grv:updatedatafiles", update_data_files_now);
    accept_loop(listener, shared, *ready);
    console_line("Shutting down.");
    // Pages accepted before the shutdown are answered, and their rows written once the status behind
    // each is in.
    shared->pages_in_flight.wait_for_none(kShutdownRowsWait);
    wait_for_page_load_rows(kShutdownRowsWait);
    // What the databases were given (rows, state values, chat messages) is written before the process
    // ends; then the log lines.
    logdb->drain(kDbDrainTimeout);
    statedb->drain(kDbDrainTimeout);
    drain_db_queue(shared->channels.global->chatlog_enqueue, kDbDrainTimeout);
    drain_log_channel(shared->channels.logchan);
}

}  // namespace grumvale
