-- Fixture: marks the page.
return function(args)
  if args.requestpath == "/fail-printer.php" then error("printer <failed>") end
  return args.text .. "<!--printer-->"
end
