#pragma once
// The parsed data files of "cache/data/" as scripts read them (`get_recipes`,
// `get_fallback_choicespoilers`, `get_pulverize_groups`), the reader of their written forms, and the
// runner of "scripts/update-datafiles.lua", which writes them in a Lua state of its own that has only
// the three conversion functions. Data files are only ever read as text, never run as Lua.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

inline constexpr const char* kRecipesFile = "cache/data/recipes";
inline constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsFile = "cache/data/pulverize-groups";
inline constexpr const char* kDatafileScript = "scripts/update-datafiles.lua";

int get_recipes(const RefType& ref, lua_State* L);
int get_fallback_choicespoilers(const RefType& ref, lua_State* L);
int get_pulverize_groups(const RefType& ref, lua_State* L);

// The whole file; std::system_error naming the path when it cannot be read.
std::string read_whole_file(const std::string& path);

// The written forms of the two parsed files: a whole text of one value, then nothing or one line feed.
using ChoiceSpoilerEntry = std::vector<std::pair<std::string, std::string>>;
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;
std::optional<std::vector<ChoiceSpoilerEntry>> read_choice_spoilers(std::string_view text);
std::optional<std::vector<PulverizeGroup>> read_pulverize_groups(std::string_view text);
// A list of texts: ["a","b"] (the "spoilers" value of an entry).
std::optional<std::vector<std::string>> read_text_list(std::string_view text);

// Runs "scripts/update-datafiles.lua" from the working directory. InternalError with the Lua error
// message when it fails to compile or run, or naming the file when it cannot be read.
void run_datafile_script();
void update_datafiles_with_script(const std::string& script);

}  // namespace grumvale::lua
