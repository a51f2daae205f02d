-- wrk script: POST the contents of a file as the body of every request.
-- Usage: wrk -s post.lua URL -- BODY_FILE
init = function(args)
  local f = assert(io.open(args[1], "rb"))
  local body = f:read("*a")
  f:close()
  req = wrk.format("POST", "/", { ["Content-Type"] = "application/octet-stream" }, body)
end

request = function()
  return req
end
