#pragma once
// Small fixtures for tests: temporary directories, environment and working-directory overrides,
// capturing what the process prints on standard output, and waiting for background threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace grumvale::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets (or unsets) an environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the working directory for the scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

// Redirects standard output into a file for the scope; lines() gives what was printed so far.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text();
    std::vector<std::string> lines();

private:
    int saved_fd_ = -1;
    std::string file_;
};

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::string& path);

// Waits, within a generous bound (30 s), until the condition holds; false when it never did.
bool eventually(const std::function<bool()>& done);

// How long a fixture waits for the background threads its test started.
inline constexpr std::chrono::seconds kLabelledThreadsSettle{60};

// Waits until at most `before` threads started through fork_labelled still run (a page's logging, a
// status reload ...), so that a fixture frees nothing they may still touch. False when the bound passed.
bool settle_labelled_threads(std::size_t before);

// While it lives, starting a thread through fork_labelled with one of the labels (with any label, when
// none are given) fails as it does when no thread can be made.
class RefusedThreadStarts {
public:
    explicit RefusedThreadStarts(std::vector<std::string> labels = {});
    ~RefusedThreadStarts();
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

}  // namespace grumvale::test
