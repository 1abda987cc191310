-- Fixture: marks the page.
return function(args)
  if args.requestpath == "/fail-automate.php" then error("automate <failed>") end
  return args.text .. "<!--automate-->"
end
