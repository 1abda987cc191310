-- Soak fixture: "/soak.php?s=S&n=N&bg=B" loads the page for session S's N-th click, writes state and,
-- with B = 1, starts a background load of the inventory that it waits for before answering, with
-- B = 2 one that it leaves running. Every other path is loaded as it is.
return function(args)
  local query = args.requestquery or ""
  if args.requestpath ~= "/soak.php" then
    return raw_submit_page("GET", args.requestpath)
  end
  local s = string.match(query, "s=(%d+)")
  local n = string.match(query, "n=(%d+)")
  local bg = string.match(query, "bg=(%d+)") or "0"
  local waiter
  if bg ~= "0" then
    waiter = raw_async_submit_page("GET", "/inventory.php",
      {{key = "s", value = s}, {key = "n", value = n}, {key = "bg", value = bg}})
  end
  local text, url = raw_submit_page("GET", "/soak.php", {{key = "s", value = s}, {key = "n", value = n}})
  -- Values only grow per session: a value found after a crash is the last write or a later one.
  set_state("session", "n", n)
  if tonumber(n) % 2 == 0 then set_state("ascension", "n" .. s, n) end
  if tonumber(n) % 4 == 0 then set_state("day", "n" .. s, n) end
  if tonumber(n) % 3 == 0 then set_state("fight", "n" .. s, n) end
  if bg == "1" then waiter() end
  return text .. "<!--soak:" .. s .. ":" .. n .. "-->", url
end
