#include "base/FileNames.h"

namespace grumvale {

std::string pageload_db_file_name(const std::string& character_name, std::int64_t ascension_number) {
    return character_name + "-" + std::to_string(ascension_number) + ".ascension-log.sqlite3";
}

std::string state_db_file_name(const std::string& character_name) {
    return "character-" + character_name + ".state.sqlite3";
}

std::string chat_state_file_name(const std::string& character_name) { return "chat-" + character_name + ".state"; }

bool stays_in_folder(std::string_view file_name) {
    return file_name.find('/') == std::string_view::npos && file_name.find('\0') == std::string_view::npos;
}

}  // namespace grumvale
