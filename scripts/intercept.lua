-- Runs for every browser request while the character's state is loaded, in place of fetching the
-- page. This default loads the requested page from the game server with every parameter the browser
-- sent, in the order the script is given them (the query's first, then the form's): a GET carries
-- them in its query, a POST in its form. A page request's URL holds no query, so the query
-- parameters of a POST travel in its body, ahead of its own form parameters.
return function(args)
  local params = parse_request_param_string(args.raw_input_params) or {}
  if args.request_type ~= "POST" and #params == 0 then params = nil end
  return raw_submit_page(args.request_type, args.requestpath, params)
end
