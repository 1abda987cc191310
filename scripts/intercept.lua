-- Runs for every browser request while the character's state is loaded, in place of fetching the
-- page. This default loads the requested page from the game server unchanged: a GET with the
-- request's query parameters, a POST with its form parameters.

-- How many of the request's parameters come from its query: they come first in the list.
local function query_count(query)
  local text = string.gsub(query or "", "^%?", "")
  if text == "" then return 0 end
  local _, ampersands = string.gsub(text, "&", "&")
  return ampersands + 1
end

return function(args)
  local all = parse_request_param_string(args.raw_input_params) or {}
  local params = {}
  local first = 1
  if args.request_type == "POST" then first = query_count(args.requestquery) + 1 end
  for i = first, #all do
    table.insert(params, all[i])
  end
  if args.request_type ~= "POST" and #params == 0 then params = nil end
  return raw_submit_page(args.request_type, args.requestpath, params)
end
