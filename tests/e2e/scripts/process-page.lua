-- Fixture: marks every processed page with its path.
return function(args)
  if args.requestpath == "/fail-process.php" then error("process-page <failed>") end
  return args.text .. "<!--process:" .. args.path .. "-->"
end
