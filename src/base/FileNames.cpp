/*
 * Builds the names of per-character files and refuses one that would not stay a single entry of
 * its folder. The three name builders pass their finished name through from_character_name, and
 * leaves_folder_reason decides for them and for the two general checks. Only text is examined; the
 * file system is not touched.
 */
#include "base/FileNames.h"

#include "base/Error.h"
#include "base/Show.h"

namespace grumvale {
namespace {

// The file name made from a character name, refused when the name would take it out of its folder.
std::string from_character_name(const std::string& character_name, std::string file_name) {
    // The finished name is checked, not the character name alone: ".." passes in "chat-...state",
    // while "a/b" is refused with any prefix.
    if (const char* reason = leaves_folder_reason(file_name))
        throw InternalError("Invalid character name for a file name: " + show_string(character_name) + ": " + reason);
    return file_name;
}

}  // namespace

std::string pageload_db_file_name(const std::string& character_name, std::int64_t ascension_number) {
    return from_character_name(character_name,
                               character_name + "-" + std::to_string(ascension_number) + ".ascension-log.sqlite3");
}

std::string state_db_file_name(const std::string& character_name) {
    return from_character_name(character_name, "character-" + character_name + ".state.sqlite3");
}

std::string chat_state_file_name(const std::string& character_name) {
    return from_character_name(character_name, "chat-" + character_name + ".state");
}

const char* leaves_folder_reason(std::string_view file_name) {
    if (file_name.find('/') != std::string_view::npos) return "it contains \"/\"";
    // C file calls end a name at the first NUL, so they would open a shorter name than the one
    // checked.
    if (file_name.find('\0') != std::string_view::npos) return "it contains a NUL byte";
    if (file_name.empty() || file_name == "." || file_name == "..") return "it names the folder itself or its parent";
    return nullptr;
}

bool stays_in_folder(std::string_view file_name) { return leaves_folder_reason(file_name) == nullptr; }

void require_stays_in_folder(std::string_view file_name, const std::string& what) {
    if (const char* reason = leaves_folder_reason(file_name))
        throw InternalError(what + " " + show_string(file_name) + ": " + reason);
}

}  // namespace grumvale
