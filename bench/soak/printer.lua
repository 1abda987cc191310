-- Soak fixture: marks the page.
return function(args)
  return args.text .. "<!--printer-->"
end
