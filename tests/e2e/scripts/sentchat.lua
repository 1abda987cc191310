-- Fixture: sees the reply and does nothing.
return function(args)
  return args.text
end
