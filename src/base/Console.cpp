#include "base/Console.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/NoDestructor.h"
#include "base/Fd.h"

namespace grumvale {

namespace {

// The queue between the printing threads and the writer. Lines are counted from the start of the
// process: `accepted` lines were queued, `done` of them are written (or dropped, or lost to a
// failed write), so a flush waits for `done` to reach the count it saw.
class ConsoleQueue {
public:
    void add(std::string_view line) {
        start_writer_once();
        std::lock_guard lock(mutex_);
        if (lines_.size() >= kConsoleQueueLines || !writer_running_) {
            ++dropped_;
            return;
        }
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        lines_.push_back(std::move(whole));
        ++accepted_;
        queued_.notify_one();
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = accepted_;
        return written_.wait_for(lock, timeout, [&] { return done_ >= target; });
    }

private:
    void start_writer_once() {
        std::call_once(started_, [this] {
            try {
                // The one thread not started through fork_labelled: that routine reports its
                // failures through this console, so the console cannot lean on it.
                std::thread([this] { run_writer(); }).detach();
                std::lock_guard lock(mutex_);
                writer_running_ = true;
            } catch (const std::exception&) {
                // No thread for the writer: every line is dropped rather than written by the caller.
            }
        });
    }

    // Takes everything queued, writes it in one go with the note of dropped lines after it.
    [[noreturn]] void run_writer() {
        for (;;) {
            std::deque<std::string> batch;
            std::uint64_t dropped = 0;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0; });
                batch.swap(lines_);
                dropped = dropped_;
                dropped_ = 0;
            }
            std::string text;
            for (const std::string& line : batch) text += line;
            if (dropped > 0)
                text += "WARNING: " + std::to_string(dropped) +
                        " console lines dropped: standard output was not being read\n";
            try {
                write_all(STDOUT_FILENO, text, "standard output");
            } catch (const std::exception&) {
                // Standard output is closed or broken: there is nowhere left to say so.
            }
            std::lock_guard lock(mutex_);
            done_ += batch.size();
            written_.notify_all();
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<std::string> lines_;
    std::uint64_t accepted_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t dropped_ = 0;
    bool writer_running_ = false;
};

ConsoleQueue& console_queue() {
    static NoDestructor<ConsoleQueue> queue;
    return *queue;
}

}  // namespace

void console_line(std::string_view line) { console_queue().add(line); }

bool flush_console(std::chrono::milliseconds timeout) { return console_queue().flush(timeout); }

}  // namespace grumvale
