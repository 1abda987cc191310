-- Soak fixture: marks every processed page.
return function(args)
  return args.text .. "<!--process-->"
end
