-- The log-parse script: runs once over one ascension's page-load log when the player picks it on the
-- "/custom-logs" page, reading the log through get_log_lines, get_line_text and get_url_path. It
-- reports whose log it is with set_log_info and returns the summary that is kept in "logs/parsed/"
-- and uploaded: the character, every page in order with its path and the turn and day it was loaded
-- on, and how many times each path was loaded. A log in which no page has a readable API status
-- reports nobody, and is then neither kept nor uploaded.

-- The "status" object of a row's API status column, or nil.
local function status_of(idx, column)
  local text = get_line_text(idx, column)
  if text == nil then return nil end
  local ok, value = pcall(json_to_table, text)
  if ok and type(value) == "table" and type(value.status) == "table" then return value.status end
  return nil
end

-- The character of an API status: (player id, name, ascension number), or nil when it lacks one.
-- The status counts the ascensions done; the log is of the one in progress.
local function character_of(status)
  local id, name, done = tonumber(status.playerid), status.name, tonumber(status.ascensions)
  if id == nil or type(name) ~= "string" or done == nil then return nil end
  return id, name, done + 1
end

local pages, paths = {}, {}
local character, key
for _, idx in ipairs(get_log_lines()) do
  -- The status before the page is the turn it was loaded on; the one after stands in when missing.
  local status = status_of(idx, "statusbefore") or status_of(idx, "statusafter")
  local url = get_line_text(idx, "retrievedurl") or get_line_text(idx, "requestedurl")
  local path = (url and get_url_path(url)) or "?"
  local page = { path = path }
  if status then
    page.turn = tonumber(status.turnsplayed)
    page.day = tonumber(status.daysthisrun)
    if character == nil then
      local id, name, ascension = character_of(status)
      if id then character = { playerid = id, name = name, ascension = ascension } end
    end
  end
  -- The key is the session of the log's first page: a hash of a login cookie that only this
  -- player's proxy has seen, the same each time this log is uploaded.
  key = key or get_line_text(idx, "sessionid")
  pages[#pages + 1] = page
  paths[path] = (paths[path] or 0) + 1
end

if character then
  set_log_info(character.playerid, character.name, character.ascension, key or "")
end

return { character = character, pages = pages, paths = paths }
