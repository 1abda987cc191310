#pragma once
// What differs between operating systems: the platform word, broken-pipe handling, opening the
// browser and replacing files safely.
#include <functional>
#include <string>
#include <string_view>

namespace grumvale {

// "linux": the platform word of the user agent.
std::string platform_name();

// Ignores SIGPIPE (a write to a closed connection then fails only that write) and runs main.
int platform_init(const std::function<int()>& main_action);

// Opens "http://localhost:<port>/" with xdg-open through /bin/sh; returns at once, never fails.
void platform_launch_browser(int port);

// Makes the folder and each missing folder above it, readable by this user alone (mode 0700): the
// folders hold files named after the player's characters. Folders that exist keep their mode.
// Throws std::system_error when a folder cannot be made (a file stands in its place).
void create_private_directories(const std::string& path);

// Replaces target with text and one line feed (none when line_end is false), through a temporary
// file in directory that is flushed to disk and renamed over the target: readers see the old or the
// whole new content. The target ends with mode 0600. Throws std::system_error on I/O failures.
void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text,
                         bool line_end = true);

}  // namespace grumvale
