#pragma once
// The one owner of a file descriptor (files, sockets, pipes), whole reads and writes on one, and the
// one way a failed system call is raised.
#include <string>
#include <string_view>

namespace grumvale {

// Throws std::system_error with the current errno, naming what failed.
[[noreturn]] void raise_errno(const std::string& what);
// The same with an error number saved earlier (or taken from SO_ERROR).
[[noreturn]] void raise_errno(int error, const std::string& what);

// A move-only owner of a descriptor: closed when its owner goes, or earlier by close(). -1 owns nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now; a failure of close is not reported (the descriptor is gone either way).
    void close() noexcept;
    // Closes now and reports a failure of close as std::system_error naming `what`: for files whose
    // last data may only fail to reach the disk at close.
    void close_checked(const std::string& what);

private:
    int fd_ = -1;
};

// Writes all the bytes, retrying after interruptions and partial writes; std::system_error naming
// `what` on failure.
void write_all(int fd, std::string_view bytes, const std::string& what);
// Reads until the end of the file, retrying after interruptions; std::system_error naming `what` on
// failure.
std::string read_all(int fd, const std::string& what);

}  // namespace grumvale
