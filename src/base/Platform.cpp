#include "base/Platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/WorkerPool.h"
#include "base/Fd.h"
#include "base/Util.h"

extern char** environ;

namespace grumvale {

std::string platform_name() { return "linux"; }

int platform_init(const std::function<int()>& main_action) {
    std::signal(SIGPIPE, SIG_IGN);
    return main_action();
}

void platform_launch_browser(int port) {
    std::string command = "xdg-open http://localhost:" + std::to_string(port) + "/";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return;
    // Reaped in the background so that no zombie is left; nothing is reported.
    try {
        fork_labelled("grv:reapbrowser", [pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        });
    } catch (const std::exception&) {
        // No thread for the reaper: the launcher stays a zombie until the process ends.
    }
}

void create_private_directories(const std::string& path) {
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(path)) {
        made /= part;
        if (part.empty()) continue;  // after a trailing separator
        // Made with its mode at once: no moment in which another user could look in.
        if (::mkdir(made.c_str(), 0700) == 0) continue;
        const int error = errno;
        if (error == EEXIST && std::filesystem::is_directory(made)) continue;
        throw std::system_error(error, std::generic_category(), "cannot make folder " + made.string());
    }
}

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text,
                         bool line_end) {
    std::string dir = directory.empty() ? std::string(".") : directory;
    std::string templ = dir + "/temp-fileXXXXXX.tmp";
    Fd file(::mkstemps(templ.data(), 4));  // mode 0600
    if (!file.valid()) raise_errno("creating a temporary file in " + dir);
    write_all(file.fd(), text, "writing " + templ);
    if (line_end) write_all(file.fd(), "\n", "writing " + templ);
    if (::fsync(file.fd()) != 0) raise_errno("syncing " + templ);
    file.close_checked("closing " + templ);
    if (::rename(templ.c_str(), target.c_str()) != 0) raise_errno("renaming " + templ + " to " + target);
    // Make the rename itself durable: the new entry is in the target's directory, which need not be
    // the one that held the temporary file.
    std::string target_dir = std::filesystem::path(target).parent_path().string();
    Fd d(::open(target_dir.empty() ? "." : target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid()) ::fsync(d.fd());
}

}  // namespace grumvale
