#pragma once
// The process-wide part of every request context: trace level, the Lua block, the text logs, the
// shutdown key and the chat-log queue.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/Context.h"

namespace grumvale {

struct GlobalRefStuff {
    std::atomic<int> trace_level{0};
    std::atomic<bool> lua_blocked{false};
    std::shared_ptr<TextLog> files_log;
    std::shared_ptr<TextLog> timing_log;
    std::shared_ptr<TextLog> lua_log;
    std::shared_ptr<TextLog> http_log;
    std::string shutdown_key;
    std::atomic<bool> shutdown_flag{false};
    std::function<void(DbAction)> chatlog_enqueue;
    // Whether a page-load database file (by file name) is open in this process; set by the server.
    std::function<bool(const std::string&)> logdb_is_open;
};

inline std::atomic<int>& ref_trace_level(const RefType& ref) { return ref.globalstuff->trace_level; }
inline std::atomic<bool>& ref_lua_blocked(const RefType& ref) { return ref.globalstuff->lua_blocked; }
inline void ref_chatlog_enqueue(const RefType& ref, DbAction action) {
    ref.globalstuff->chatlog_enqueue(std::move(action));
}

}  // namespace grumvale
