#include "base/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <vector>

#include "base/Channel.h"
#include "base/Fd.h"
#include "base/WorkerPool.h"
#include "base/FileNames.h"
#include "base/Masking.h"
#include "base/Show.h"
#include "base/Globals.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Text logs

TextLog::TextLog(std::string path)
    // Logs hold the player's requests: readable by the owner only.
    : path_(std::move(path)), file_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    if (!file_.valid()) raise_errno(path_);
}

TextLog::~TextLog() {
    try {
        flush();
    } catch (const std::exception&) {
    }
}

bool TextLog::hold_line(std::string_view line) {
    held_.append(line);
    held_.push_back('\n');
    if (held_.size() >= kMaxLogBatchBytes) write_held();
    return !std::exchange(flush_due_, true);
}

void TextLog::flush() {
    flush_due_ = false;
    write_held();
}

void TextLog::write_held() {
    if (held_.empty()) return;
    std::string lines;
    lines.swap(held_);
    write_all(file_.fd(), lines, path_);
}

void TextLog::write_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    // The whole line in one write (continued only if the kernel takes part of it).
    write_all(file_.fd(), whole, path_);
}

const char* text_log_file_name(TextLogKind kind) {
    switch (kind) {
    case TextLogKind::FilesDownloaded: return kFilesDownloadedLog;
    case TextLogKind::Timing: return kTimingLog;
    case TextLogKind::Lua: return kLuaLog;
    case TextLogKind::Http: return kHttpLog;
    }
    return "?";
}

const std::shared_ptr<TextLog>& text_log_of(const GlobalRefStuff& global, TextLogKind kind) {
    switch (kind) {
    case TextLogKind::FilesDownloaded: return global.files_log;
    case TextLogKind::Timing: return global.timing_log;
    case TextLogKind::Lua: return global.lua_log;
    case TextLogKind::Http: break;
    }
    return global.http_log;
}

std::shared_ptr<TextLog> open_info_log(const std::string& name) {
    return std::make_shared<TextLog>(kInfoLogFolder + name);
}

// ---------------------------------------------------------------------------------------------
// Writer threads

namespace {

// The channel given to start_log_discarder. Its discarder thread owns it for ever, so the address is
// never reused by another channel and a plain comparison is enough.
std::atomic<const Channel<LogAction>*> discarding_channel{nullptr};

bool is_discarding(const LogChan& chan) { return chan.get() == discarding_channel.load(std::memory_order_relaxed); }

void run_log_action(const LogAction& action) {
    // Log actions are our own line writers (no Lua inside), so every failure is caught here: one bad
    // write must never stop the logging of the whole process.
    try {
        if (action) action();
    } catch (...) {
        console_line("writelog error: " + display_exception(std::current_exception()));
    }
}

}  // namespace

void run_log_writer(const LogChan& chan) {
    // Takes everything queued at once, and sleeps on the channel only when it is empty: a page's lines
    // wake it once, or not at all while it writes the lines before them.
    std::deque<LogAction> batch;
    for (;;) {
        chan->read_all(batch);
        for (; !batch.empty(); batch.pop_front()) run_log_action(batch.front());
    }
}

void run_log_discarder(const LogChan& chan) {
    for (;;) {
        LogAction dropped = chan->read();
        (void)dropped;
    }
}

void start_log_writer(LogChan chan) {
    fork_labelled("grv:logchan", [chan = std::move(chan)] { run_log_writer(chan); });
}

void start_log_discarder(LogChan chan) {
    discarding_channel.store(chan.get(), std::memory_order_relaxed);
    fork_labelled("grv:droplogchan", [chan = std::move(chan)] { run_log_discarder(chan); });
}

bool drain_log_channel(const LogChan& chan, std::chrono::milliseconds timeout) {
    // Shared with the marker: a drain that gives up may go before the writer reaches it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> reached = done->get_future();
    // The lines run before the marker have queued the writes of their logs behind it as they ran: the
    // drain ends behind those.
    chan->write([chan = chan.get(), done] { chan->write([done] { done->set_value(); }); });
    return reached.wait_for(timeout) == std::future_status::ready;
}

// ---------------------------------------------------------------------------------------------
// Display of logged values

std::string log_display(std::string_view text) { return show_string(text); }

std::string log_display(const Uri& uri) { return masked_display(uri); }

std::string log_display(const MaybeParams& params) { return show_maybe_pairs(logged_fields(params)); }

// ---------------------------------------------------------------------------------------------
// Line formats

namespace {

constexpr std::size_t kClockWidth = 35;

// "%-35s" of the clock display.
void append_clock(std::string& out, TimePoint t) {
    std::string clock = show_utc_time(t);
    out += clock;
    if (clock.size() < kClockWidth) out.append(kClockWidth - clock.size(), ' ');
}

// "%<width>.1f".
void append_ms(std::string& out, double ms, int width) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, ms);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Only an absurd duration (a clock that jumped by ages) needs more room.
    std::string wide(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(wide.data(), wide.size(), "%*.1f", width, ms);
    wide.pop_back();
    out += wide;
}

void append_colons(std::string& out, int depth) {
    if (depth > 0) out.append(static_cast<std::size_t>(depth), ':');
}

}  // namespace

std::string lua_log_line(double ms, std::string_view message) {
    std::string out = "[";
    append_ms(out, ms, 8);
    out += "ms] ";
    out += message;
    return out;
}

std::string http_log_line(TimePoint now, std::string_view connkind, double ms, std::string_view message) {
    std::string out = "[";
    append_clock(out, now);
    out += "] ";
    out += connkind;
    out += " [";
    append_ms(out, ms, 8);
    out += "ms] ";
    out += message;
    return out;
}

std::string timing_entry_line(TimePoint t0, int depth, std::string_view label) {
    std::string out = "  [";
    append_clock(out, t0);
    out += ' ';
    append_colons(out, depth);
    out += ">] ";
    out += label;
    return out;
}

std::string timing_exit_line(TimePoint t1, int depth, std::string_view label, double ms) {
    std::string out = "  [";
    append_clock(out, t1);
    out += ' ';
    append_colons(out, depth);
    out += "<] ";
    out += label;
    out += " (";
    append_ms(out, ms, 7);
    out += "ms)";
    return out;
}

double elapsed_ms(TimePoint start, TimePoint end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---------------------------------------------------------------------------------------------
// Logging through a context

namespace {

// Queues a line whose text is made on the writer thread: a line that goes to the discarding channel
// then costs no formatting at all.
//
// The line is held back in its log; the first line a log holds queues the log's write behind itself,
// on the same channel, so the lines queued meanwhile go to the file together, in one write, whoever
// runs the channel's actions in order. The channel outlives its actions: only its reader runs them.
template <typename MakeLine>
void enqueue_line(const LogChan& chan, std::shared_ptr<TextLog> log, MakeLine make_line) {
    if (is_discarding(chan)) return;
    chan->write([chan = chan.get(), log = std::move(log), make_line = std::move(make_line)] {
        if (log->hold_line(make_line())) chan->write([log] { log->flush(); });
    });
}

}  // namespace

void enqueue_log(const RefType& ref, LogAction action) {
    const LogChan& chan = ref_logchan(ref);
    if (is_discarding(chan)) return;
    chan->write(std::move(action));
}

void log_to(const RefType& ref, TextLogKind log, std::string line) {
    enqueue_line(ref_logchan(ref), text_log_of(*ref.globalstuff, log), [line = std::move(line)] { return line; });
}

void log_http_timing(const RefType& ref, std::string message, TimePoint start, TimePoint end) {
    TimePoint now = Clock::now();
    enqueue_line(ref.logstuff.httplogchan, ref.globalstuff->http_log,
                 [now, kind = ref_connection(ref).connkind, ms = elapsed_ms(start, end), message = std::move(message)] {
                     return http_log_line(now, kind, ms, message);
                 });
}

namespace detail {

void log_lua_time(const RefType& ref, std::string message, TimePoint start, TimePoint end) {
    enqueue_line(ref_logchan(ref), ref.globalstuff->lua_log,
                 [ms = elapsed_ms(start, end), message = std::move(message)] { return lua_log_line(ms, message); });
}

TraceStep::TraceStep(const RefType& ref, std::string_view label)
    : ref_(ref), label_(label), t0_(Clock::now()), depth_(ref_trace_level(ref).load()) {
    enqueue_line(ref_logchan(ref_), ref_.globalstuff->timing_log,
                 [t0 = t0_, depth = depth_, label = label_] { return timing_entry_line(t0, depth, label); });
    ref_trace_level(ref_).fetch_add(1);
}

TraceStep::~TraceStep() { lower(); }

void TraceStep::lower() {
    if (!open_) return;
    open_ = false;
    ref_trace_level(ref_).fetch_sub(1);
}

void TraceStep::finish() {
    lower();
    TimePoint t1 = Clock::now();
    enqueue_line(ref_logchan(ref_), ref_.globalstuff->timing_log,
                 [t1, depth = depth_, label = label_, ms = elapsed_ms(t0_, t1)] {
                     return timing_exit_line(t1, depth, label, ms);
                 });
}

void TraceStep::fail(const std::exception& e) {
    lower();
    console_line("log:" + label_ + " exception: " + e.what());
}

}  // namespace detail

}  // namespace grumvale
