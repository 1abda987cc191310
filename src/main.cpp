// The entry: proxy mode (the browser-facing server) unless started as a bot.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Console.h"
#include "base/FileNames.h"
#include "base/Show.h"
#include "base/Util.h"
#include "proxy/Startup.h"
#include "proxy/BotMode.h"
#include "proxy/ChatPipeline.h"
#include "proxy/PagePipeline.h"
#include "base/Platform.h"

using namespace grumvale;

namespace {

void startup(bool scripts_found) {
    if (scripts_found) {
        console_line("INFO: Starting...");
        for (const char* dir : kWorkingFolders) create_private_directories(dir);
    } else {
        console_line("WARNING: Trying to start without required files in the \"scripts\" directory.");
        console_line("         Did you unzip the files correctly?");
    }
    try {
        int port = 18481;
        if (auto text = lookup_env("GRUMVALE_PORT")) {
            auto value = read_maybe_integer(*text);
            if (!value || *value < 1 || *value > 65535)
                throw InternalError("GRUMVALE_PORT is not a port number: " + show_string(*text));
            port = static_cast<int>(*value);
        }
        run_server(&handle_browser_request, &handle_chat_request, port);
    } catch (const std::exception& e) {
        console_line(std::string("mainError: ") + e.what());
    }
}

int main_body(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "--runbotscript") {
        run_bot_mode(args[1]);
    } else {
        startup(std::filesystem::exists(kProcessPageScript));
    }
    console_line("INFO: Done! (main finished)");
    return 0;
}

// Ends the process without destroying anything: detached threads (connection handlers, database and
// log workers) may still be running and using process-wide objects. The server has drained the log
// channel by now; the console lines are written out here, as far as standard output takes them.
[[noreturn]] void end_process(int code) {
    flush_console();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        end_process(platform_init([&] { return main_body(args); }));
    } catch (const std::exception& e) {
        // Failures outside the server (a working folder that cannot be made, anything in bot mode) end
        // the program without the closing line.
        std::fprintf(stderr, "grumvale: %s\n", e.what());
        end_process(1);
    }
}
