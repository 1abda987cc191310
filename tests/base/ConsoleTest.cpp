#include "base/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

using namespace grumvale;

namespace {

// Standard output replaced by a pipe that nobody reads until drain() starts a reader.
class UnreadStdout {
public:
    UnreadStdout() {
        flush_console();
        std::fflush(stdout);
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it is full after a few lines
        saved_ = ::dup(1);
        ::dup2(fds_[1], 1);
        ::close(fds_[1]);
    }
    ~UnreadStdout() { restore(); }

    void drain() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    // Puts standard output back and gives everything that went into the pipe.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 1);  // the last write end goes: the reader sees the end
            ::close(saved_);
            saved_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

}  // namespace

TEST(Console, PrintingNeverWaitsForUnreadOutputAndCountsWhatItDrops) {
    const std::size_t total = 3 * kConsoleQueueLines;
    const std::string line(60, 'x');
    UnreadStdout out;
    // Every print must return although nothing reads standard output.
    auto printing = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < total; ++i) console_line(line);
    });
    const bool returned = printing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool flushed_while_blocked = flush_console(std::chrono::milliseconds(50));
    out.drain();
    const bool flushed = flush_console(std::chrono::seconds(60));
    console_line("after");  // the count of dropped lines follows the lines written before it
    flush_console(std::chrono::seconds(60));
    const std::string text = out.restore();
    if (!returned) printing.wait();

    EXPECT_TRUE(returned) << "console_line waited for standard output";
    EXPECT_FALSE(flushed_while_blocked) << "a flush is bounded by its timeout";
    EXPECT_TRUE(flushed);
    std::size_t written = 0;
    std::size_t dropped = 0;
    std::size_t notes = 0;
    const std::regex note("WARNING: ([0-9]+) console lines dropped: standard output was not being read");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line was cut";
        std::string got = text.substr(start, end - start);
        std::smatch m;
        if (got == line) {
            ++written;
        } else if (std::regex_match(got, m, note)) {
            dropped += std::stoul(m[1]);
            ++notes;
        } else {
            EXPECT_EQ(got, "after");
        }
        start = end + 1;
    }
    EXPECT_GE(notes, 1u);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, total);
}
