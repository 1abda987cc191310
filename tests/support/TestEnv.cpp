/*
 * Guards that change process-wide state for a test and undo it in their destructors, plus waits
 * with a deadline for work on other threads. Since the environment, working directory and standard
 * output belong to the whole process, nested guards of one kind must end in reverse order of their
 * creation.
 */
#include "support/TestEnv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/WorkerPool.h"
#include "base/Console.h"
#include "base/Util.h"

namespace grumvale::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "grumvale-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(lookup_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

CaptureStdout::CaptureStdout() {
    // Output still buffered from before must reach the old stdout, not the capture file.
    flush_console();
    std::fflush(stdout);
    char templ[] = "/tmp/grumvale-stdout-XXXXXX";
    int fd = ::mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = templ;
    saved_fd_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

CaptureStdout::~CaptureStdout() {
    // Flushed while descriptor 1 still points at the file; later, the captured text would leak
    // into the real output.
    flush_console();
    std::fflush(stdout);
    ::dup2(saved_fd_, 1);
    ::close(saved_fd_);
    std::remove(file_.c_str());
}

std::string CaptureStdout::text() {
    flush_console();
    std::fflush(stdout);
    return read_file(file_);
}

std::vector<std::string> CaptureStdout::lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline is checked only between calls, so done must not block.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

bool settle_labelled_threads(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + kLabelledThreadsSettle;
    // Compares totals, not identities: with 2 before and 3 now, it waits until any one ends.
    while (labelled_threads_running() > before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

RefusedThreadStarts::RefusedThreadStarts(std::vector<std::string> labels) {
    refuse_thread_starts_for_tests([labels = std::move(labels)](std::string_view label) {
        // An empty list refuses every label.
        return labels.empty() || std::find(labels.begin(), labels.end(), label) != labels.end();
    });
}

// Clears the predicate instead of restoring an earlier one, so two of these objects must not
// overlap.
RefusedThreadStarts::~RefusedThreadStarts() { refuse_thread_starts_for_tests(nullptr); }

}  // namespace grumvale::test
