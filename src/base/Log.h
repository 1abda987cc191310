#pragma once
// Log channels and text logs. No request thread writes a file: every log line becomes an action queued
// on a log writer channel, and one writer thread runs the queued actions in order. Chat and favicon
// requests carry the discarding channel as their logchan, so their timing, script and download lines
// are dropped while their http-log lines (httplogchan) are written.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/Console.h"
#include "base/Context.h"
#include "base/Fd.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Text logs

// An open text log: opened for appending (created when missing, readable by its owner only), bytes
// unchanged. A queued line is held back in its log, and the first line a log holds queues the log's
// write behind itself on the same channel, so the lines queued together reach the file in one write.
// The program never closes one; the destructor exists for tests.
class TextLog {
public:
    // std::system_error naming the path when the file cannot be opened.
    explicit TextLog(std::string path);
    ~TextLog();
    TextLog(const TextLog&) = delete;
    TextLog& operator=(const TextLog&) = delete;

    // Appends the line and a line feed at once, in one write; std::system_error naming the path when
    // the write fails. Only the log writer thread writes, so no lock is taken.
    void write_line(std::string_view line);
    // Holds the line and a line feed back for a flush; true when no flush is due yet (the caller
    // arranges one). Past kMaxLogBatchBytes held, what it holds is written at once.
    bool hold_line(std::string_view line);
    // Writes the lines held back in one write; they are dropped when it fails (std::system_error).
    void flush();
    const std::string& path() const { return path_; }

private:
    void write_held();

    std::string path_;
    Fd file_;
    std::string held_;        // whole lines, each with its line feed
    bool flush_due_ = false;  // a flush has been arranged since the last one
};

// The lines queued together are held back and written to each log in one write, or sooner when a log
// holds this many bytes.
inline constexpr std::size_t kMaxLogBatchBytes = 64 * 1024;

// The four text logs of "logs/info/".
enum class TextLogKind { FilesDownloaded, Timing, Lua, Http };

// "files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt".
const char* text_log_file_name(TextLogKind kind);
// The open log of that kind in the process-wide record.
const std::shared_ptr<TextLog>& text_log_of(const GlobalRefStuff& global, TextLogKind kind);
// Opens "logs/info/" + name, relative to the working directory; the folder must already exist.
std::shared_ptr<TextLog> open_info_log(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Writer threads

// The body of "grv:logchan": sleeps on the channel while it is empty, then takes everything queued at
// once and runs it in order, for ever. A failing action prints "writelog error: " and its display
// text, and the next action runs.
[[noreturn]] void run_log_writer(const LogChan& chan);
// The body of "grv:droplogchan": forever takes the next action and drops it without running it.
[[noreturn]] void run_log_discarder(const LogChan& chan);
// Start the two bodies above on threads labelled "grv:logchan" and "grv:droplogchan". The channel
// given to start_log_discarder becomes the discarding channel: enqueue_log and the log functions below
// drop a line meant for it where it is queued, so the line is never made and no thread is woken.
void start_log_writer(LogChan chan);
void start_log_discarder(LogChan chan);

// How long shutdown waits for the log writer to catch up before giving up on the rest.
inline constexpr std::chrono::milliseconds kLogDrainTimeout{10000};

// Waits until every action queued on a writer channel before this call has run and its lines are in
// their files; false when the timeout passed first. Only for a channel served by
// run_log_writer: a discarding channel never runs the marker, so draining it always times out.
bool drain_log_channel(const LogChan& chan, std::chrono::milliseconds timeout = kLogDrainTimeout);

// ---------------------------------------------------------------------------------------------
// Display of logged values

// Display forms of the values that go into log lines: text as a quoted text, a URI as its display
// text (masked_display), optional form parameters as Nothing or Just and their pair list in their
// log forms (logged_fields): secret values masked, long names and values cut to a prefix.
std::string log_display(std::string_view text);
std::string log_display(const Uri& uri);
std::string log_display(const MaybeParams& params);

// ---------------------------------------------------------------------------------------------
// Line formats (the clock display is the UTC one, padded to 35 characters, never cut)

// "[%8.1fms] %s" of "lua-log.txt".
std::string lua_log_line(double ms, std::string_view message);
// "[%-35s] %s [%8.1fms] %s" of "http-log.txt": clock, connection kind, duration, message.
std::string http_log_line(TimePoint now, std::string_view connkind, double ms, std::string_view message);
// "  [%-35s %s>] %s" of "timing-log.txt": clock, one ':' per level of depth, label.
std::string timing_entry_line(TimePoint t0, int depth, std::string_view label);
// "  [%-35s %s<] %s (%7.1fms)".
std::string timing_exit_line(TimePoint t1, int depth, std::string_view label, double ms);

// Milliseconds from start to end.
double elapsed_ms(TimePoint start, TimePoint end);

// ---------------------------------------------------------------------------------------------
// Logging through a context. Every call returns once its line is queued; none waits for the write.

// Appends the action to the context's logchan; drops it when that is the discarding channel.
void enqueue_log(const RefType& ref, LogAction action);
// Queues, on the context's logchan, the write of the line to that text log.
void log_to(const RefType& ref, TextLogKind log, std::string line);

// "files-downloaded.txt": display of a, two blanks, display of b.
template <typename A, typename B>
void log_downloaded(const RefType& ref, const A& a, const B& b) {
    log_to(ref, TextLogKind::FilesDownloaded, log_display(a) + "  " + log_display(b));
}

// "timing-log.txt": "%s: %s" with the label and the value's display.
template <typename T>
void log_timing_pair(const RefType& ref, std::string_view label, const T& value) {
    std::string line(label);
    line += ": ";
    line += log_display(value);
    log_to(ref, TextLogKind::Timing, std::move(line));
}

// "http-log.txt", through the context's httplogchan (also for chat requests): the clock now, the
// context's connection kind, the duration from start to end and the message.
void log_http_timing(const RefType& ref, std::string message, TimePoint start, TimePoint end);

namespace detail {

void log_lua_time(const RefType& ref, std::string message, TimePoint start, TimePoint end);

// One traced step: the constructor queues the entry line and raises the depth; finish() lowers it and
// queues the exit line, fail() lowers it and prints the console line. A step left any other way (an
// exception that is no std::exception) still lowers the depth in the destructor.
class TraceStep {
public:
    TraceStep(const RefType& ref, std::string_view label);
    ~TraceStep();
    TraceStep(const TraceStep&) = delete;
    TraceStep& operator=(const TraceStep&) = delete;
    void finish();
    void fail(const std::exception& e);

private:
    void lower();
    const RefType& ref_;
    std::string label_;
    TimePoint t0_;
    int depth_;
    bool open_ = true;
};

}  // namespace detail

// Runs the action and queues "[%8.1fms] %s" with its duration and the message on "lua-log.txt".
// A failing action writes nothing; its failure passes on.
template <typename F>
auto time_lua_action(const RefType& ref, std::string message, F&& action) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    TimePoint start = Clock::now();
    if constexpr (std::is_void_v<R>) {
        action();
        detail::log_lua_time(ref, std::move(message), start, Clock::now());
    } else {
        R result = action();
        detail::log_lua_time(ref, std::move(message), start, Clock::now());
        return result;
    }
}

// Runs the action between an entry and an exit line in "timing-log.txt", indented by the process-wide
// trace depth. A failure prints "log:<label> exception: <text>", writes no exit line and is raised again;
// the depth is back where it was either way.
template <typename F>
auto trace_call(const RefType& ref, std::string_view label, F&& action) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    detail::TraceStep step(ref, label);
    try {
        if constexpr (std::is_void_v<R>) {
            action();
            step.finish();
        } else {
            R result = action();
            step.finish();
            return result;
        }
    } catch (const std::exception& e) {
        step.fail(e);
        throw;
    }
}

// Runs the action; a failure prints "log_http:<name> exception: <text>" and is raised again. Nothing
// goes to a file.
template <typename F>
auto log_http(std::string_view name, F&& action) -> std::invoke_result_t<F&> {
    try {
        return action();
    } catch (const std::exception& e) {
        console_line("log_http:" + std::string(name) + " exception: " + e.what());
        throw;
    }
}

}  // namespace grumvale
