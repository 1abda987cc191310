#include "base/Fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "support/TestEnv.h"

using namespace grumvale;

namespace {

struct Pipe {
    Fd read_end;
    Fd write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno("pipe");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

TEST(Fd, TheLastOwnerClosesAndAMovedFromOwnerHoldsNothing) {
    Pipe pipe = make_pipe();
    {
        Fd owner = std::move(pipe.write_end);
        EXPECT_FALSE(pipe.write_end.valid());
        Fd other;
        other = std::move(owner);
        EXPECT_FALSE(owner.valid());
        write_all(other.fd(), "last words", "writing the pipe");
    }
    // The only write end went with its owner: the reader sees the end of the stream after the bytes.
    EXPECT_EQ(read_all(pipe.read_end.fd(), "reading the pipe"), "last words");

    Fd released = std::move(pipe.read_end);
    int raw = released.release();
    EXPECT_FALSE(released.valid());
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);  // still open: release gave it up without closing
    Fd(raw).close_checked("closing the pipe");
}

TEST(Fd, WholeReadsAndWritesAcrossManyPartialTransfers) {
    // More than a pipe holds at once: the writer blocks in the middle and both sides go in pieces.
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
    Pipe pipe = make_pipe();
    std::thread writer([&] {
        Fd end = std::move(pipe.write_end);
        write_all(end.fd(), bytes, "writing the pipe");
    });
    std::string read = read_all(pipe.read_end.fd(), "reading the pipe");
    writer.join();
    EXPECT_EQ(read, bytes);
}

TEST(Fd, FailuresNameWhatFailed) {
    test::TempDir dir;
    Fd read_only(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(read_only.valid());
    try {
        write_all(read_only.fd(), "x", "writing the folder");
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_NE(std::string(e.what()).find("writing the folder"), std::string::npos);
    }
    try {
        read_all(read_only.fd(), "reading the folder");
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_NE(std::string(e.what()).find("reading the folder"), std::string::npos);
    }
}
