-- Runs after a chat message was sent. This default does nothing.
return function(args)
end
