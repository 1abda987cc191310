-- Runs on every chat reply from the game server. This default keeps the reply as it is.
return function(args)
  return args.text
end
