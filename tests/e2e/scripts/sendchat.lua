-- Fixture: "graf=rewrite..." is replaced, "graf=local..." answered here, anything else sent unchanged.
return function(args)
  local query = args.requestquery or ""
  if string.find(query, "graf=rewrite", 1, true) then return "//grumvale:sendgraf:rewritten by script" end
  if string.find(query, "graf=local", 1, true) then return '{"output":"answered locally","msgs":[]}' end
  return ""
end
