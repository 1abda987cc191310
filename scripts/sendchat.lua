-- Runs before a chat message is sent. The empty text sends the message unchanged.
return function(args)
  return ""
end
