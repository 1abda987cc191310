-- Fixture: leaves the chat reply as it is.
return function(args)
  return args.text
end
