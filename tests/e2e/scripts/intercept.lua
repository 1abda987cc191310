-- Fixture: marks the page it fetches; a few paths do something else.
return function(args)
  local path = args.requestpath
  if path == "/fail-intercept.php" then error("intercept <failed>") end
  if path == "/setstate.php" then
    set_state("ascension", "e2e", "kept")
    return "<html><body>state set</body></html>", "/setstate.php"
  end
  if path == "/getstate.php" then
    return "<html><body>state=" .. (get_state("ascension", "e2e") or "none") .. "</body></html>", "/getstate.php"
  end
  if path == "/twoloads.php" then
    raw_submit_page("GET", "/inventory.php")
    path = "/main.php"
  end
  local text, url = raw_submit_page("GET", path)
  return text .. "<!--intercept-->", url
end
