-- The printer script. This default keeps the page as it is.
return function(args)
  return args.text
end
