-- Runs on every page fetched from the game server. This default keeps the page as it is.
return function(args)
  return args.text
end
