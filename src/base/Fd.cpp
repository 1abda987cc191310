/*
 * Wraps descriptor calls so that failures surface as std::system_error and an owned descriptor is
 * closed once. Fd marks itself empty with -1 after giving up or closing its descriptor. write_all
 * and read_all borrow a plain descriptor and leave it open, even when they throw.
 */
#include "base/Fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace grumvale {

// Call this right after the failure, since other calls may overwrite errno.
void raise_errno(const std::string& what) { raise_errno(errno, what); }

void raise_errno(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

Fd::~Fd() { close(); }

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and keep -1.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Fd::close_checked(const std::string& what) {
    // The descriptor is released whatever close says: retrying a failed close could close another
    // thread's new descriptor of the same number.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) raise_errno(what);
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(what);
        }
        // After a partial write of 4 bytes out of 10, the next call starts at byte 4 with 6 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd, const std::string& what) {
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read before the failure is lost with the exception.
            raise_errno(what);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace grumvale
