-- The data-file script. It runs after the daily download of the files in "cache/files/" and writes
-- the parsed data files of "cache/data/" that scripts read through get_recipes,
-- get_fallback_choicespoilers and get_pulverize_groups. This default knows no parser for the
-- downloaded files: it writes valid, empty data, so a fresh install's data-file functions work.
-- A replacement reads the downloaded files as text (io.open and read), never runs them as Lua.

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  assert(f:write(text))
  assert(f:close())
end

-- Recipes are handed to scripts as they are; the other two are written lists.
write("cache/data/recipes", "")
write("cache/data/choice-spoilers", "[]")
write("cache/data/pulverize-groups", "[]")
